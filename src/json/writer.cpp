/*
 * Encodes JSON into a growing string. AppendQuoted escapes strings byte by byte, and Writer emits
 * values in the order they are called, keeping one element count per open container to decide
 * where commas and line breaks go. Every value method first calls beforeValue, which either uses
 * up a pending key or writes the separator; open and close push and pop the counts. Callers must
 * balance Begin and End calls and give each object member a Key before its value.
 */
#include "json/writer.h"

#include <charconv>

#include "json/utf8.h"

namespace quenlatch::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '<':
    case '>':
    case '&':
      break;  // escaped so that the text is safe inside HTML
    default:
      // 0x7F counts as printable here and is copied unchanged.
      if (static_cast<unsigned char>(c) >= 0x20) {
        out.push_back(c);
        return;
      }
  }
  out.append("\\u00");
  out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendAscii(out, static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indented_) newline();
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  counts_.push_back(0);
}

void Writer::close(char c) {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  // An empty container gets no line break, which gives [] and {}.
  if (indented_ && !empty) newline();
  out_.push_back(c);
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_.append(indented_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

}  // namespace quenlatch::json
