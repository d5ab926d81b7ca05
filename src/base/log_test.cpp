#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace quenlatch::log {
namespace {

// Whatever a peer puts into a logged text, the line stays one line, with
// its date in front and nothing a terminal would act on.
TEST(Log, ControlCharactersAreWrittenEscaped) {
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"ends with its newline\n", "ends with its newline"},
      {"/evil\nFORGED line\r/-/evil-1.0.0.tgz", "/evil\\nFORGED line\\r/-/evil-1.0.0.tgz"},
      {std::string("nul\0tab\tesc\x1b[31mdel\x7f", 20), "nul\\x00tab\\tesc\\x1b[31mdel\\x7f"},
      {"two\n\n", "two\\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    LineWithPrefix("[p] ", c.message);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[p\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)"))) << out;
    EXPECT_EQ(out.substr(24), c.written + "\n");
  }
}

}  // namespace
}  // namespace quenlatch::log
