#include <cstring>

#include "rules/rules.h"

namespace quenlatch::rules {
namespace {

constexpr size_t kMaxLineBytes = 500;

}  // namespace

std::span<const types::Pattern> ObfuscationRule::Patterns() const {
  static constexpr types::Pattern kPatterns[] = {
      {R"([A-Za-z0-9+/]{40,}={0,2})", "contains base64-encoded data"},
  };
  return kPatterns;
}

// Lines are split at '\n' only, so a '\r' before it counts towards the
// length; the piece after the last '\n' is a line too.
std::optional<std::string> ObfuscationRule::CheckUnmatched(std::string_view content) const {
  if (LocateUnmatched(content)) return "contains heavily obfuscated lines";
  return std::nullopt;
}

std::optional<types::Rule::Span> ObfuscationRule::LocateUnmatched(std::string_view content) const {
  const char* begin = content.data();
  const char* p = begin;
  const char* end = p + content.size();
  while (static_cast<size_t>(end - p) > kMaxLineBytes) {
    // The lines that start before the window's last '\n' end inside it and
    // are short: search backwards from the window's end, which reads only
    // the bytes after that '\n'.
    const void* nl = ::memrchr(p, '\n', kMaxLineBytes + 1);
    if (nl == nullptr) {
      const void* lineEnd = std::memchr(p, '\n', static_cast<size_t>(end - p));
      const char* stop = lineEnd ? static_cast<const char*>(lineEnd) : end;
      return Span{static_cast<size_t>(p - begin), static_cast<size_t>(stop - begin)};
    }
    p = static_cast<const char*>(nl) + 1;
  }
  return std::nullopt;
}

}  // namespace quenlatch::rules
