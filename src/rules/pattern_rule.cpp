/*
 * Compiles rule patterns once into a process-wide cache, and implements Check as the first
 * matching pattern's message, else CheckUnmatched.
 */
#include <map>
#include <memory>
#include <mutex>

#include "rules/regex.h"
#include "rules/rules.h"

namespace quenlatch::rules {

RE2::Options PatternOptions() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  // 32 << 20 is 32 MiB, applied to each regex and to the Matcher's set.
  opts.set_max_mem(32 << 20);
  return opts;
}

const RE2& Compiled(std::string_view pattern) {
  static std::mutex mu;
  // std::less<> lets find take the string_view directly; entries are never removed, so returned
  // references stay valid.
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    it = cache.emplace(std::string(pattern), std::make_unique<RE2>(pattern, PatternOptions())).first;
  }
  return *it->second;
}

std::optional<std::string> PatternRule::Check(std::string_view content) const {
  for (const types::Pattern& p : Patterns()) {
    if (RE2::PartialMatch(content, Compiled(p.regex))) return std::string(p.message);
  }
  return CheckUnmatched(content);
}

}  // namespace quenlatch::rules
