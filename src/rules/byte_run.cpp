#include "rules/byte_run.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quenlatch::rules {
namespace {

// Classifying costs a few instructions per range and 16 bytes.
constexpr size_t kMaxRanges = 8;

// Whether the 64 bits of m hold count consecutive ones: m keeps the bits
// that start a run of `have` ones, doubling have until it reaches count.
bool runWithin(uint64_t m, size_t count) {
  for (size_t have = 1; have < count && m != 0;) {
    const size_t s = std::min(have, count - have);
    m &= m >> s;
    have += s;
  }
  return m != 0;
}

}  // namespace

ByteRun::ByteRun(const std::array<bool, 256>& in, size_t count) : in_(in), count_(count) {
  for (size_t b = 0; b < in.size();) {
    if (!in[b]) {
      ++b;
      continue;
    }
    size_t e = b;
    while (e + 1 < in.size() && in[e + 1]) ++e;
    ranges_.push_back({static_cast<uint8_t>(b), static_cast<uint8_t>(e - b)});
    b = e + 1;
  }
}

uint64_t ByteRun::classify(const char* p) const {
#ifdef __SSE2__
  const auto load = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)); };
  const __m128i c0 = load(0), c1 = load(1), c2 = load(2), c3 = load(3);
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (const Range& r : ranges_) {
    // c is in [lo, lo + span] when c - lo, wrapping, is at most span.
    const __m128i lo = _mm_set1_epi8(static_cast<char>(r.lo));
    const __m128i span = _mm_set1_epi8(static_cast<char>(r.span));
    const auto in = [&](__m128i c) {
      const __m128i v = _mm_sub_epi8(c, lo);
      return _mm_cmpeq_epi8(_mm_min_epu8(v, span), v);
    };
    a0 = _mm_or_si128(a0, in(c0));
    a1 = _mm_or_si128(a1, in(c1));
    a2 = _mm_or_si128(a2, in(c2));
    a3 = _mm_or_si128(a3, in(c3));
  }
  const auto bits = [](__m128i a) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a)));
  };
  return bits(a0) | bits(a1) << 16 | bits(a2) << 32 | bits(a3) << 48;
#else
  uint64_t m = 0;
  for (size_t k = 0; k < 64; ++k) m |= static_cast<uint64_t>(in_[static_cast<unsigned char>(p[k])]) << k;
  return m;
#endif
}

bool ByteRun::In(std::string_view text) const {
  if (count_ == 0) return true;
  size_t run = 0;  // class bytes just before position i
  size_t i = 0;
  if (count_ <= 64 && ranges_.size() <= kMaxRanges) {
    for (; i + 64 <= text.size(); i += 64) {
      const uint64_t m = classify(text.data() + i);
      if (~m == 0) {
        run += 64;
        if (run >= count_) return true;
        continue;
      }
      // A run from before this block, or one inside it.
      if (run + static_cast<size_t>(__builtin_ctzll(~m)) >= count_ || runWithin(m, count_)) return true;
      run = static_cast<size_t>(__builtin_clzll(~m));
    }
  }
  for (; i < text.size(); ++i) {
    run = in_[static_cast<unsigned char>(text[i])] ? run + 1 : 0;
    if (run >= count_) return true;
  }
  return false;
}

}  // namespace quenlatch::rules
