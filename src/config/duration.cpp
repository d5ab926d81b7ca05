/*
 * Parses signed duration text into nanoseconds using unsigned 64-bit arithmetic. Each pass of the
 * loop reads one term: integer digits, an optional dot and fraction digits, then a unit looked up
 * by unitNanos. The term's nanoseconds are added to a running total that is checked against 2^63
 * at every step. The sign is applied only at the end, so the magnitude may reach 2^63 for a
 * negative result but must stay below it for a positive one.
 */
#include "config/duration.h"

namespace quenlatch::config {
namespace {

// 2^63, the magnitude of INT64_MIN. Every intermediate value is kept at or below it, so the
// uint64_t arithmetic never wraps.
constexpr uint64_t kLimit = uint64_t{1} << 63;

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µs: U+00B5 and U+03BC
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone 0 needs no unit; any other number without a unit fails below, so "10" and "00" are
  // refused.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // The whole part, in exact integer arithmetic.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so whole * 10 cannot wrap. "9223372036854775808ns" gets past
      // this with whole equal to 2^63, and only the final positive check refuses it.
      if (whole > kLimit / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond 63 bits of precision are dropped.
    uint64_t frac = 0;
    // scale is 10 raised to the number of fraction digits kept, so frac / scale is the fraction;
    // for "1.5h", frac is 5 and scale is 10.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        // Once another digit could push frac past 2^63, the remaining digits are consumed but
        // ignored, which truncates very long fractions.
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A term needs digits before or after the dot, so "." and ".s" fail while ".5s" and "5.s"
    // pass.
    if (!pre && !post) return std::nullopt;
    // The unit runs to the next digit or dot.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // A term with no unit fails. This covers a trailing bare number and a second dot right after a
    // fraction, as in "1.2.3s".
    if (u == 0) return std::nullopt;
    std::optional<uint64_t> unit = unitNanos(s.substr(0, u));
    s.remove_prefix(u);
    if (!unit) return std::nullopt;

    if (whole > kLimit / *unit) return std::nullopt;
    uint64_t term = whole * *unit;
    if (frac > 0) {
      // The fraction is scaled in double and truncated toward zero. "1.5h" adds 5 * (3.6e12 / 10)
      // = 1.8e12 ns, while "1.0000000001s" adds 0.1 ns, which truncates to 0.
      term += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (term > kLimit) return std::nullopt;
    }
    total += term;
    if (total > kLimit) return std::nullopt;
  }
  // Two's-complement negation of the total; a total of 2^63 becomes INT64_MIN, the one value with
  // no positive counterpart.
  if (neg) return static_cast<int64_t>(~total + 1);  // -2^63 is representable
  // A positive result may be at most 2^63 - 1, one less than the negative side allows.
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace quenlatch::config
