#pragma once

#include <re2/re2.h>

#include <string_view>

namespace quenlatch::rules {

// The options every rule pattern is compiled with. Latin-1 makes each byte
// one character, so invalid UTF-8 can neither hide a match nor break one;
// the patterns are ASCII and \s and \b are ASCII-only, so nothing else
// changes.
RE2::Options PatternOptions();

// The pattern compiled once per process and shared read-only by all threads.
const RE2& Compiled(std::string_view pattern);

}  // namespace quenlatch::rules
