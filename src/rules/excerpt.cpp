/*
 * Excerpt clamps the match span, widens it with contextBegin and contextEnd, caps the total
 * length, then passes the slice to EscapeBytes. Only the two cut points are moved for UTF-8.
 * EscapeBytes checks validity sequence by sequence through json::Utf8SequenceLength.
 */
#include "rules/excerpt.h"

#include <algorithm>

#include "json/utf8.h"

namespace quenlatch::rules {
namespace {

// A byte of the form 10xxxxxx continues a UTF-8 sequence rather than starting one.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The start of the context before begin: at most kExcerptContext bytes
// back, not before the line's start, not inside a UTF-8 sequence.
size_t contextBegin(std::string_view content, size_t begin) {
  size_t from = begin > kExcerptContext ? begin - kExcerptContext : 0;
  // Searching from begin-1 finds a newline just before the match; at begin 0, any hit at offset 0
  // fails the nl < begin test.
  const size_t nl = content.rfind('\n', begin == 0 ? 0 : begin - 1);
  if (nl != std::string_view::npos && nl < begin && nl + 1 > from) from = nl + 1;
  // A sequence has at most three continuation bytes, so three steps always reach its end.
  for (int i = 0; i < 3 && from < begin && isContinuation(content[from]); ++i) ++from;
  return from;
}

size_t contextEnd(std::string_view content, size_t end) {
  size_t to = std::min(content.size(), end + kExcerptContext);
  const size_t nl = content.find('\n', end);
  if (nl != std::string_view::npos && nl < to) to = nl;
  return to;
}

}  // namespace

std::string EscapeBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : json::Utf8SequenceLength(s, i);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string Excerpt(std::string_view content, size_t begin, size_t end) {
  begin = std::min(begin, content.size());
  end = std::clamp(end, begin, content.size());
  const size_t from = contextBegin(content, begin);
  size_t to = contextEnd(content, end);
  if (to - from > kMaxExcerptBytes) {
    to = from + kMaxExcerptBytes;
    // Back off to the start of a sequence the cut would split.
    size_t back = to;
    for (int i = 0; i < 3 && back > from && isContinuation(content[back]); ++i) --back;
    // Only a sequence that starts before the cap and runs past it is dropped; one that ends
    // exactly at the cap is kept.
    if (back > from && back < to && json::Utf8SequenceLength(content, back) > to - back) to = back;
  }
  return EscapeBytes(content.substr(from, to - from));
}

}  // namespace quenlatch::rules
