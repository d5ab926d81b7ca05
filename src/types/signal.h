#pragma once

#include <cstdint>
#include <string>

namespace quenlatch::types {

// One finding: which rule fired, what it says, and how much it weighs.
struct Signal {
  std::string rule;
  std::string message;
  int64_t severity = 0;

  bool operator==(const Signal&) const = default;
};

}  // namespace quenlatch::types
