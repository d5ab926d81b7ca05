#pragma once

#include <cstdint>
#include <string_view>

namespace quenlatch::engine {

inline constexpr std::string_view kSafe = "SAFE";
inline constexpr std::string_view kWarning = "WARNING";
inline constexpr std::string_view kBlocked = "BLOCKED";

// "SAFE" below 30, "WARNING" from 30 to 69, "BLOCKED" from 70.
std::string_view Classify(int64_t score);

}  // namespace quenlatch::engine
