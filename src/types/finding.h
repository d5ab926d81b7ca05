#pragma once

#include <cstdint>
#include <string>

namespace quenlatch::types {

// One place where a rule fired. file is relative to the scanned root and
// '/'-separated; line and column are 1-based, the column counted in bytes.
// The excerpt is the matched text with some context, printable as is.
struct Finding {
  std::string rule;
  std::string message;
  int64_t severity = 0;
  std::string file;
  int64_t line = 0;
  int64_t column = 0;
  std::string excerpt;

  bool operator==(const Finding&) const = default;
};

}  // namespace quenlatch::types
