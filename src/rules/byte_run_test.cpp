#include "rules/byte_run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "rules/regex.h"

namespace quenlatch::rules {
namespace {

std::array<bool, 256> base64Class() {
  std::array<bool, 256> in{};
  for (int c = 0; c < 256; ++c) {
    in[c] =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  }
  return in;
}

// Runs placed at and across the 64-byte blocks the class is read in, each
// length one short of, equal to and past the count, answered as RE2 does.
TEST(ByteRun, AgreesWithRe2AcrossBlockBoundaries) {
  const std::array<bool, 256> in = base64Class();
  for (size_t count : {size_t{1}, size_t{2}, size_t{40}, size_t{63}, size_t{64}, size_t{65}, size_t{130}}) {
    const ByteRun run(in, count);
    RE2 re("[A-Za-z0-9+/]{" + std::to_string(count) + "}", PatternOptions());
    for (size_t at : {size_t{0}, size_t{1}, size_t{30}, size_t{63}, size_t{64}, size_t{100}, size_t{127}}) {
      for (size_t len : {count - 1, count, count + 1, count + 70}) {
        for (const char* filler : {"-", "\xe9", " =\n"}) {
          std::string text;
          while (text.size() < at) text += filler;
          text.resize(at);
          text += std::string(len, len % 2 ? 'Z' : '/');
          for (int k = 0; k < 3; ++k) text += std::string(count > 1 ? count - 1 : 0, 'q') + filler;
          EXPECT_EQ(run.In(text), RE2::PartialMatch(text, re))
              << "count " << count << " at " << at << " len " << len << " size " << text.size();
        }
      }
    }
    EXPECT_EQ(run.In(""), false);
  }
}

TEST(ByteRun, RandomTextsAgreeWithRe2) {
  const ByteRun run(base64Class(), 40);
  RE2 re("[A-Za-z0-9+/]{40,}", PatternOptions());
  std::mt19937 rng(40);
  const std::string others = "-= \n\x80\xff\"";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 400, 'A');
    // Breaks are rare enough that runs near 40 bytes are common.
    for (char& c : text) {
      if (rng() % 37 == 0) c = others[rng() % others.size()];
    }
    ASSERT_EQ(run.In(text), RE2::PartialMatch(text, re)) << text;
  }
}

}  // namespace
}  // namespace quenlatch::rules
