#include "rules/byte_run.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUENLATCH_BYTE_RUN_AVX2 1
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

// Takes the next 64 bytes' class bits m, with run the class bytes just
// before them: whether a run of count is found, else the run at their end.
[[gnu::always_inline]] inline bool step(uint64_t m, size_t count, size_t& run) {
  if (~m == 0) {
    run += 64;
    return run >= count;
  }
  if (run + static_cast<size_t>(__builtin_ctzll(~m)) >= count || runWithin(m, count)) return true;
  run = static_cast<size_t>(__builtin_clzll(~m));
  return false;
}

#ifdef QUENLATCH_BYTE_RUN_AVX2
// The blocks of 64 bytes from i on, classified by nibble lookups 32 bytes
// at a time; i and run are left where the blocks end.
__attribute__((target("avx2"))) bool blocksAvx2(const uint8_t* low, const uint8_t* high,
                                                std::string_view text, size_t count, size_t& i, size_t& run) {
  const __m256i lowSets = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i highSets =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 64 <= text.size(); i += 64) {
    uint64_t m = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 32 * half));
      const __m256i l = _mm256_shuffle_epi8(lowSets, _mm256_and_si256(c, nibble));
      const __m256i h = _mm256_shuffle_epi8(highSets, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
      const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(l, h), zero);
      m |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(out))) << (32 * half);
    }
    if (step(m, count, run)) return true;
  }
  return false;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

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
  // Each high nibble admits a set of low nibbles; each distinct set gets a bit.
  std::vector<uint16_t> sets;
  for (size_t h = 0; h < 16; ++h) {
    uint16_t lows = 0;
    for (size_t l = 0; l < 16; ++l) lows |= static_cast<uint16_t>(in[h << 4 | l] ? 1u << l : 0u);
    if (lows == 0) continue;
    auto it = std::find(sets.begin(), sets.end(), lows);
    if (it == sets.end()) {
      if (sets.size() == 8) return;  // nibbles_ stays false
      it = sets.insert(sets.end(), lows);
    }
    const auto bit = static_cast<uint8_t>(1u << (it - sets.begin()));
    high_[h] |= bit;
    for (size_t l = 0; l < 16; ++l) {
      if (lows >> l & 1) low_[l] |= bit;
    }
  }
  nibbles_ = true;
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
  if (count_ <= 64) {
#ifdef QUENLATCH_BYTE_RUN_AVX2
    if (nibbles_ && haveAvx2()) {
      if (blocksAvx2(low_.data(), high_.data(), text, count_, i, run)) return true;
    } else
#endif
        if (ranges_.size() <= kMaxRanges) {
      for (; i + 64 <= text.size(); i += 64) {
        if (step(classify(text.data() + i), count_, run)) return true;
      }
    }
  }
  for (; i < text.size(); ++i) {
    run = in_[static_cast<unsigned char>(text[i])] ? run + 1 : 0;
    if (run >= count_) return true;
  }
  return false;
}

}  // namespace quenlatch::rules
