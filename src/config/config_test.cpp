/*
 * Tests ParseDuration's grammar, Load's all-or-nothing decoding and the order in which CacheTTL
 * chooses, each driven by a table of inputs and expected values. loadText writes the given text to
 * config.json in a fresh temporary directory and loads it.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/duration.h"
#include "support/temp_dir.h"

namespace quenlatch::config {
namespace {

// Nanoseconds per millisecond, alongside kSecond and kHour from duration.h.
constexpr int64_t kMs = 1000000;
constexpr int64_t kMin = 60 * kSecond;

// Rows mark the edges. "2562047h47m16.854775807s" is exactly INT64_MAX nanoseconds and one
// nanosecond more fails, while the negative side reaches INT64_MIN. A bare number other than 0, an
// upper-case unit, a space between terms and a second dot all fail.
TEST(Duration, Grammar) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> rows = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"90m", 90 * kMin},
      {"1.5h", 90 * kMin},
      {"1h30m", 90 * kMin},
      {"-1h", -kHour},
      {"500ms", 500 * kMs},
      {"1.9s", 1900 * kMs},
      {".5s", 500 * kMs},
      {"5.s", 5 * kSecond},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"3ns", 3},
      {"1.0000000001s", kSecond},  // fractions truncate to whole nanoseconds
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"99999999999999999999h", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"10", std::nullopt},
      {"00", std::nullopt},
      {"abc", std::nullopt},
      {"1H", std::nullopt},
      {"1hour", std::nullopt},
      {".", std::nullopt},
      {".s", std::nullopt},
      {"1h 30m", std::nullopt},
      {"1.2.3s", std::nullopt},
  };
  // Quoting the text makes an empty or blank row visible in a failure message.
  for (const auto& [text, want] : rows) EXPECT_EQ(ParseDuration(text), want) << "\"" << text << "\"";
}

Result<FileConfig> loadText(const std::string& text) {
  testing::TempDir t;
  return Load(t.Write("config.json", text));
}

TEST(Config, LoadsTheWholeRecord) {
  // Keys are matched loosely: "Threshold" fills threshold, and the unknown "extra" is ignored
  // rather than refused.
  Result<FileConfig> c = loadText(R"({"Threshold": 40, "workers": 2, "rules": {"ShellExec": 9},
      "proxy": {"port": 9000, "upstream": "http://u"}, "cache": {"enabled": true, "ttl": "1h"}, "extra": 1})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->threshold, 40);
  EXPECT_EQ(c->workers, 2);
  EXPECT_EQ(c->rules.at("ShellExec"), 9);
  EXPECT_EQ(c->proxy.port, 9000);
  EXPECT_EQ(c->proxy.upstream, "http://u");
  EXPECT_EQ(c->CacheTTL(), kHour);
  // A document that is just null is accepted.
  EXPECT_TRUE(loadText("null").ok());
}

TEST(Config, RefusesWholeFileOnAnyBadValue) {
  // Each text breaks one rule: a fraction for an integer, a string where a number or bool belongs,
  // a number for a string, an empty file, an array at top level, or a byte-order mark before the
  // object.
  for (const char* text : {R"({"threshold": 1.5})", R"({"workers": "2"})", R"({"rules": {"a": "x"}})",
                           R"({"cache": {"enabled": "yes"}})", R"({"cache": {"ttl": 5}})", "", "[]",
                           "\xEF\xBB\xBF{}", R"({"proxy": {"port": "80"}})"}) {
    EXPECT_FALSE(loadText(text).ok()) << text;
  }
  testing::TempDir t;
  Result<FileConfig> missing = Load(t / "none.json");
  ASSERT_FALSE(missing.ok());
  // A missing file returns the filesystem's own error with no wrapping cause, so callers can test
  // Is(no_such_file_or_directory) on it.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().cause(), nullptr);  // unwrapped
}

TEST(Config, CacheTTLOrder) {
  struct Row {
    bool enabled;
    std::string ttl;
    int64_t want;
  };
  // Rows trace CacheTTL's order: no ttl gives 24 hours whether enabled or not, a disabled cache
  // with a ttl gives 0, a bad ttl such as 1H or 10 gives 0, and -1h stays negative.
  const std::vector<Row> rows = {
      {true, "", 24 * kHour},   {false, "", 24 * kHour}, {false, "1h", 0},           {true, "1h", kHour},
      {true, "90m", 90 * kMin}, {true, "0", 0},          {true, "-1h", -kHour},      {true, "abc", 0},
      {true, "1H", 0},          {true, "10", 0},         {true, "500ms", 500 * kMs},
  };
  for (const Row& row : rows) {
    FileConfig c;
    c.cache = {row.enabled, row.ttl};
    EXPECT_EQ(c.CacheTTL(), row.want) << row.enabled << " " << row.ttl;
  }
}

}  // namespace
}  // namespace quenlatch::config
