#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quenlatch::rules {

// The runs of at least count bytes of one byte class in a text: whether
// there is one (the test for a pattern that is a class repeated count
// times or more) and where each is. Sixty-four bytes are classified at
// once where the processor allows.
class ByteRun {
 public:
  // How wide a class is read at once: the widest the processor has,
  // unless a narrower one is asked for (to compare them).
  enum class Simd { kNone, kAvx2, kAvx512 };
  ByteRun(const std::array<bool, 256>& in, size_t count, Simd simd = Simd::kAvx512);

  // Those this processor has.
  static std::vector<Simd> Supported();

  bool In(std::string_view text) const;

  // Every run in text of at least count bytes of the class, whole (from
  // just after an outside byte or the start, to the next outside byte or
  // the end), in order, appended to out.
  struct Run {
    size_t begin;
    size_t end;
  };
  void Runs(std::string_view text, std::vector<Run>& out) const;

 private:
  struct Range {
    uint8_t lo;
    uint8_t span;  // hi - lo
  };
  // Which of the 64 bytes at p are in the class, bit k for byte k.
  uint64_t classify(const char* p) const;
  // Passes the class bits of each block of 64 bytes from i on to
  // visit(bits, offset) until it says to stop, where the processor and the
  // class allow; i is left where the blocks end.
  template <typename Visit>
  bool blocks(std::string_view text, size_t& i, Visit& visit) const;

  std::array<bool, 256> in_;
  size_t count_;
  Simd simd_;
  std::vector<Range> ranges_;  // the class as ranges of byte values
  // The class as bit sets indexed by a byte's low and by its high nibble:
  // a byte is in it when its two sets share a bit. Unused (nibbles_
  // false) for a class that needs more than eight sets.
  std::array<uint8_t, 16> low_{};
  std::array<uint8_t, 16> high_{};
  bool nibbles_ = false;
  std::array<uint8_t, 64> low4_{};  // the same four times over, for 64 bytes at once
  std::array<uint8_t, 64> high4_{};
};

}  // namespace quenlatch::rules
