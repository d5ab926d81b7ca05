/*
 * Checks the exact indented text of a report, how an empty and an absent signal list differ, which
 * message becomes the summary, and the form and spread of generated identifiers.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlatch::report {
namespace {

TEST(Report, IndentedJSONByteForByte) {
  // Aggregate order is id, risk, status, signals, summary.
  Report r{"id-1", 85, "BLOCKED",
           std::vector<types::Signal>{{"NetworkAccess", "a <b> & c", 30}, {"EnvAccess", "e", 30}},
           "a <b> & c"};
  EXPECT_EQ(JSON(r),
            "{\n"
            "  \"report_id\": \"id-1\",\n"
            "  \"risk\": 85,\n"
            "  \"status\": \"BLOCKED\",\n"
            "  \"signals\": [\n"
            "    {\n"
            "      \"rule\": \"NetworkAccess\",\n"
            "      \"message\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "      \"severity\": 30\n"
            "    },\n"
            "    {\n"
            "      \"rule\": \"EnvAccess\",\n"
            "      \"message\": \"e\",\n"
            "      \"severity\": 30\n"
            "    }\n"
            "  ],\n"
            "  \"summary\": \"a \\u003cb\\u003e \\u0026 c\"\n"
            "}");
}

TEST(Report, EmptyAndAbsentSignalLists) {
  auto r = New({}, 0, "SAFE");
  EXPECT_EQ(r->summary, "No threats detected");
  EXPECT_NE(JSON(*r).find("\"signals\": [],\n"), std::string::npos);
  // A report with std::nullopt signals, negative risk and empty strings.
  Report loaded{"x", -3, "", std::nullopt, ""};
  EXPECT_EQ(JSON(loaded),
            "{\n  \"report_id\": \"x\",\n  \"risk\": -3,\n  \"status\": \"\",\n  \"signals\": null,\n"
            "  \"summary\": \"\"\n}");
}

TEST(Report, SummaryIsTheFirstMessage) {
  auto r =
      New({{"DynamicEval", "uses dynamic code evaluation", 50}, {"ChildProcess", "c", 20}}, 70, "BLOCKED");
  EXPECT_EQ(r->summary, "uses dynamic code evaluation");
  EXPECT_EQ(r->risk, 70);
  EXPECT_EQ(r->status, "BLOCKED");
}

TEST(Report, IdentifiersAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  // A thousand draws with no repeat, since the set must end with 1000 entries.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = GenID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 is the first digit of the third group, the high nibble of byte 6 that GenID forces
    // to 4.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quenlatch::report
