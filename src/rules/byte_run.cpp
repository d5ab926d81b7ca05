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

// The bits below bit n (n <= 64).
constexpr uint64_t below(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Whether the 64 bits of m hold count consecutive ones: m keeps the bits
// that start a run of `have` ones, doubling have until it reaches count.
// A run longer than 32 covers the middle bits [64 - count, count) wherever
// it lies, which most blocks of real text fail at once.
bool runWithin(uint64_t m, size_t count) {
  if (count > 64) return false;
  if (count > 32) {
    const uint64_t middle = below(count) & ~below(64 - count);
    if ((m & middle) != middle) return false;
  }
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

// Takes the class bits m of the 64 bytes at offset i, with run the class
// bytes just before them: adds the whole runs of at least count that end
// among them, and leaves in run the class bytes at their end. Most blocks
// of real text hold no run that long, and cost a few instructions.
[[gnu::always_inline]] inline void collect(uint64_t m, size_t i, size_t count, size_t& run,
                                           std::vector<ByteRun::Run>& out) {
  if (~m == 0) {
    run += 64;
    return;
  }
  const auto first = static_cast<size_t>(__builtin_ctzll(~m));  // the first outside byte
  const auto last = static_cast<size_t>(__builtin_clzll(~m));   // class bytes at the end
  if (run + first >= count) out.push_back({i - run, i + first});
  if (runWithin(m, count)) {
    // Runs with an outside byte on both sides, inside the block.
    for (uint64_t inner = m & ~below(first + 1) & below(64 - last); inner != 0;) {
      const auto at = static_cast<size_t>(__builtin_ctzll(inner));
      const auto len = static_cast<size_t>(__builtin_ctzll(~(inner >> at)));
      if (len >= count) out.push_back({i + at, i + at + len});
      inner &= ~below(at + len);
    }
  }
  run = last;
}

// Visitors of the blocks of 64 bytes: given a block's class bits and its
// offset, each says whether to stop. They are passed and kept by value, so
// that their state stays in registers through the loop.

// Stops at the first run of count.
struct FindRun {
  size_t count;
  size_t run = 0;  // class bytes just before the block
  [[gnu::always_inline]] bool operator()(uint64_t m, size_t) { return step(m, count, run); }
};

// Lists every whole run of count or more that ends before the last block.
struct ListRuns {
  size_t count;
  std::vector<ByteRun::Run>* out;
  size_t run = 0;  // class bytes just before the block
  [[gnu::always_inline]] bool operator()(uint64_t m, size_t i) {
    collect(m, i, count, run, *out);
    return false;
  }
};

#ifdef QUENLATCH_BYTE_RUN_AVX2
// The blocks of 64 bytes from i on, classified by nibble lookups 32 bytes
// at a time and passed to visit until it says to stop; i is left where
// the blocks end.
template <typename Visit>
__attribute__((target("avx2"))) bool blocksAvx2(const uint8_t* low, const uint8_t* high,
                                                std::string_view text, size_t& at, Visit& visitor) {
  const __m256i lowSets = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i highSets =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  Visit visit = visitor;
  size_t i = at;
  bool stopped = false;
  for (; i + 64 <= text.size(); i += 64) {
    uint64_t m = 0;
    for (int half = 0; half < 2; ++half) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 32 * half));
      const __m256i l = _mm256_shuffle_epi8(lowSets, _mm256_and_si256(c, nibble));
      const __m256i h = _mm256_shuffle_epi8(highSets, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
      const __m256i out = _mm256_cmpeq_epi8(_mm256_and_si256(l, h), zero);
      m |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(out))) << (32 * half);
    }
    if (visit(m, i)) {
      stopped = true;
      break;
    }
  }
  at = i;
  visitor = visit;
  return stopped;
}

// The class bits of the 64 bytes c, from tables of 16 bytes copied to each
// of its lanes.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t classify512(__m512i c, __m512i lowSets,
                                                                        __m512i highSets) {
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i l = _mm512_shuffle_epi8(lowSets, _mm512_and_si512(c, nibble));
  const __m512i h = _mm512_shuffle_epi8(highSets, _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble));
  return static_cast<uint64_t>(_mm512_test_epi8_mask(l, h));
}

// The same, a whole block at a time, and the last bytes too, as a block
// whose missing bytes are outside the class. low and high are the tables
// four times over.
template <typename Visit>
__attribute__((target("avx512f,avx512bw"))) bool blocksAvx512(const uint8_t* low, const uint8_t* high,
                                                              std::string_view text, size_t& at,
                                                              Visit& visitor) {
  const __m512i lowSets = _mm512_loadu_si512(low);
  const __m512i highSets = _mm512_loadu_si512(high);
  Visit visit = visitor;
  size_t i = at;
  bool stopped = false;
  for (; i + 64 <= text.size(); i += 64) {
    if (visit(classify512(_mm512_loadu_si512(text.data() + i), lowSets, highSets), i)) {
      stopped = true;
      break;
    }
  }
  if (!stopped && i < text.size()) {
    // A masked load reads none of the bytes past the end.
    const uint64_t valid = below(text.size() - i);
    stopped =
        visit(classify512(_mm512_maskz_loadu_epi8(valid, text.data() + i), lowSets, highSets) & valid, i);
    i = text.size();
  }
  at = i;
  visitor = visit;
  return stopped;
}

ByteRun::Simd widest() {
  static const ByteRun::Simd simd = __builtin_cpu_supports("avx512bw") ? ByteRun::Simd::kAvx512
                                    : __builtin_cpu_supports("avx2")   ? ByteRun::Simd::kAvx2
                                                                       : ByteRun::Simd::kNone;
  return simd;
}
#else
ByteRun::Simd widest() { return ByteRun::Simd::kNone; }
#endif

}  // namespace

std::vector<ByteRun::Simd> ByteRun::Supported() {
  std::vector<Simd> out{Simd::kNone};
  if (widest() >= Simd::kAvx2) out.push_back(Simd::kAvx2);
  if (widest() >= Simd::kAvx512) out.push_back(Simd::kAvx512);
  return out;
}

ByteRun::ByteRun(const std::array<bool, 256>& in, size_t count, Simd simd)
    : in_(in), count_(count), simd_(std::min(simd, widest())) {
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
  for (size_t k = 0; k < low4_.size(); ++k) {
    low4_[k] = low_[k % low_.size()];
    high4_[k] = high_[k % high_.size()];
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

template <typename Visit>
bool ByteRun::blocks(std::string_view text, size_t& i, Visit& visit) const {
#ifdef QUENLATCH_BYTE_RUN_AVX2
  if (nibbles_ && simd_ == Simd::kAvx512) return blocksAvx512(low4_.data(), high4_.data(), text, i, visit);
  if (nibbles_ && simd_ == Simd::kAvx2) return blocksAvx2(low_.data(), high_.data(), text, i, visit);
#endif
  if (ranges_.size() > kMaxRanges) return false;
  Visit v = visit;
  bool stopped = false;
  for (; i + 64 <= text.size(); i += 64) {
    if (v(classify(text.data() + i), i)) {
      stopped = true;
      break;
    }
  }
  visit = v;
  return stopped;
}

bool ByteRun::In(std::string_view text) const {
  if (count_ == 0) return true;
  FindRun visit{count_};
  size_t i = 0;
  if (count_ <= 64 && blocks(text, i, visit)) return true;
  size_t run = visit.run;  // class bytes just before position i
  for (; i < text.size(); ++i) {
    run = in_[static_cast<unsigned char>(text[i])] ? run + 1 : 0;
    if (run >= count_) return true;
  }
  return false;
}

void ByteRun::Runs(std::string_view text, std::vector<Run>& out) const {
  const size_t count = std::max<size_t>(count_, 1);
  ListRuns visit{count, &out};
  size_t i = 0;
  blocks(text, i, visit);
  size_t run = visit.run;  // class bytes just before position i
  for (; i < text.size(); ++i) {
    if (in_[static_cast<unsigned char>(text[i])]) {
      ++run;
      continue;
    }
    if (run >= count) out.push_back({i - run, i});
    run = 0;
  }
  if (run >= count) out.push_back({text.size() - run, text.size()});
}

}  // namespace quenlatch::rules
