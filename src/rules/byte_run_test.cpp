#include "rules/byte_run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "rules/regex.h"

namespace quenlatch::rules {
namespace {

struct Class {
  std::string name;
  std::array<bool, 256> in{};
  std::string re2;  // the same class for RE2
};

Class fromRanges(std::string name, const std::vector<std::pair<int, int>>& ranges) {
  Class c{std::move(name), {}, "["};
  char buf[16];
  for (const auto& [lo, hi] : ranges) {
    for (int b = lo; b <= hi; ++b) c.in[static_cast<size_t>(b)] = true;
    std::snprintf(buf, sizeof buf, "\\x%02x-\\x%02x", lo, hi);
    c.re2 += buf;
  }
  c.re2 += "]";
  return c;
}

// Each class takes a different way through ByteRun: the base64 class fits
// the nibble tables; ranges that cross nibble boundaries need more than
// eight nibble sets but are few ranges; every other byte is neither.
std::vector<Class> classes() {
  std::vector<std::pair<int, int>> even;
  for (int b = 0; b < 256; b += 2) even.push_back({b, b});
  return {fromRanges("base64", {{'+', '+'}, {'/', '9'}, {'A', 'Z'}, {'a', 'z'}}),
          fromRanges("crossing", {{0x08, 0x17}, {0x29, 0x36}, {0x4a, 0x5c}, {0x6b, 0x73}, {0x8c, 0x9e}}),
          fromRanges("even", even)};
}

// Each class read at each width the processor has.
std::vector<std::pair<Class, ByteRun::Simd>> classesAndWidths() {
  std::vector<std::pair<Class, ByteRun::Simd>> out;
  for (const Class& c : classes()) {
    for (ByteRun::Simd simd : ByteRun::Supported()) out.emplace_back(c, simd);
  }
  return out;
}

// Where RE2 finds re, match after match: for a class repeated count times
// or more, the whole runs.
std::vector<std::pair<size_t, size_t>> re2Runs(const RE2& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece m;
  for (size_t pos = 0; pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const auto begin = static_cast<size_t>(m.data() - text.data());
    out.emplace_back(begin, begin + m.size());
    pos = begin + m.size();
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> runs(const ByteRun& run, std::string_view text) {
  std::vector<ByteRun::Run> found;
  run.Runs(text, found);
  std::vector<std::pair<size_t, size_t>> out;
  for (const ByteRun::Run& r : found) out.emplace_back(r.begin, r.end);
  return out;
}

char member(const Class& c, size_t k) {
  for (size_t n = 0, b = 0; b < 256; ++b) {
    if (c.in[b] && n++ == k) return static_cast<char>(b);
  }
  return 0;
}

char outsider(const Class& c, size_t k) {
  for (size_t n = 0, b = 0; b < 256; ++b) {
    if (!c.in[b] && n++ == k) return static_cast<char>(b);
  }
  return 0;
}

// Runs placed at and across the 64-byte blocks the class is read in, each
// length one short of, equal to and past the count, answered and listed as
// RE2 does.
TEST(ByteRun, AgreesWithRe2AcrossBlockBoundaries) {
  for (const auto& [c, simd] : classesAndWidths()) {
    SCOPED_TRACE("read " + std::to_string(static_cast<int>(simd)) + " wide");
    for (size_t count : {size_t{1}, size_t{2}, size_t{40}, size_t{63}, size_t{64}, size_t{65}, size_t{130}}) {
      const ByteRun run(c.in, count, simd);
      RE2 re(c.re2 + "{" + std::to_string(count) + "}", PatternOptions());
      RE2 whole(c.re2 + "{" + std::to_string(count) + ",}", PatternOptions());
      ASSERT_TRUE(re.ok() && whole.ok()) << c.re2;
      for (size_t at : {size_t{0}, size_t{1}, size_t{30}, size_t{63}, size_t{64}, size_t{100}, size_t{127}}) {
        for (size_t len : {count - 1, count, count + 1, count + 70}) {
          std::string text;
          for (size_t k = 0; k < at; ++k) text += outsider(c, k % 7);
          for (size_t k = 0; k < len; ++k) text += member(c, k % 5);
          for (int k = 0; k < 3; ++k)
            text += std::string(count > 1 ? count - 1 : 0, member(c, 2)) + outsider(c, 3);
          EXPECT_EQ(run.In(text), RE2::PartialMatch(text, re))
              << c.name << " count " << count << " at " << at << " len " << len;
          EXPECT_EQ(runs(run, text), re2Runs(whole, text))
              << c.name << " count " << count << " at " << at << " len " << len;
          // The same run at the very end of the text.
          const std::string tail = text.substr(0, at + len);
          EXPECT_EQ(runs(run, tail), re2Runs(whole, tail)) << c.name << " count " << count << " at " << at;
        }
      }
      EXPECT_FALSE(run.In(""));
      EXPECT_TRUE(runs(run, "").empty());
    }
  }
}

// Several runs in one block (count 8) and runs near the count (40).
TEST(ByteRun, RandomTextsAgreeWithRe2) {
  std::mt19937 rng(40);
  for (const auto& [c, simd] : classesAndWidths()) {
    SCOPED_TRACE("read " + std::to_string(static_cast<int>(simd)) + " wide");
    for (size_t count : {size_t{8}, size_t{40}}) {
      const ByteRun run(c.in, count, simd);
      RE2 re(c.re2 + "{" + std::to_string(count) + ",}", PatternOptions());
      for (int i = 0; i < 3000; ++i) {
        // Breaks are rare enough that runs near 40 bytes are common.
        std::string text(rng() % 400, ' ');
        for (char& ch : text) ch = rng() % 37 == 0 ? outsider(c, rng() % 20) : member(c, rng() % 20);
        ASSERT_EQ(run.In(text), RE2::PartialMatch(text, re)) << c.name << ": " << text;
        ASSERT_EQ(runs(run, text), re2Runs(re, text)) << c.name << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace quenlatch::rules
