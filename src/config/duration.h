#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlatch::config {

inline constexpr int64_t kSecond = 1000000000;
inline constexpr int64_t kHour = 3600 * kSecond;

// Parses a duration text such as "1h30m", "1.5h", "-2m", "300ms" or "0"
// into nanoseconds: an optional sign, then terms of a decimal number and a
// unit (ns, us, µs, μs, ms, s, m, h). Nothing when the text is not valid or
// the total does not fit 64 bits.
std::optional<int64_t> ParseDuration(std::string_view s);

}  // namespace quenlatch::config
