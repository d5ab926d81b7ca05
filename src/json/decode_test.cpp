/*
 * Tests parsing and record decoding together by decoding text into report::Report and checking
 * which inputs are accepted and what the risk and id fields end up holding. Further cases check
 * that strings with bad UTF-8 or lone surrogates are repaired rather than rejected, that repeated
 * keys decode over earlier ones, that ParseFirst ignores trailing text, and that nesting depth is
 * bounded.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "report/store.h"

namespace quenlatch::json {
namespace {

// Decodes text as a report: the record with every kind of field.
Result<report::Report> decodeReport(std::string_view text) {
  // Parse and decode failures both come back as the Result's error, so a row's ok flag cannot tell
  // them apart.
  Result<Value> doc = Parse(text);
  if (!doc) return doc.error();
  report::Report r;
  if (Status err = report::Decode(*doc, r); !err.ok()) return err.error();
  return r;
}

TEST(JSONDecode, Rules) {
  struct Row {
    std::string text;
    bool ok;
    int64_t risk = 0;
    std::string id = "";
  };
  // Rows expecting failure leave risk and id at their defaults, and those are never compared.
  const std::vector<Row> rows = {
      {R"({"risk": 5})", true, 5},
      {R"({"RISK": 5, "Report_ID": "a"})", true, 5, "a"},  // case-insensitive
      {R"({"Risk": 1, "risk": 2})", true, 2},              // later key wins
      {R"({"risk": 2, "Risk": 1})", true, 1},
      {"{\"ris\xE2\x84\xAA\": 7}", true, 7},                            // KELVIN SIGN folds to k
      {"{\"\xC5\xBFtatus\": \"x\"}", true, 0},                          // LONG S folds to s
      {R"({"unknown": [1e400, {"deep": null}], "risk": 3})", true, 3},  // ignored keys take any JSON
      {R"({"risk": null, "report_id": null})", true, 0},
      {"null", true, 0},
      {" \n{}\t", true, 0},
      {R"({"risk": 1.0})", false},
      {R"({"risk": 1e2})", false},
      {R"({"risk": "5"})", false},
      {R"({"risk": 9223372036854775807})", true, INT64_MAX},
      {R"({"risk": -9223372036854775808})", true, INT64_MIN},
      {R"({"risk": 9223372036854775808})", false},
      {R"({"report_id": 5})", false},
      {R"({"signals": {}})", false},
      {R"({"signals": [1]})", false},
      {R"([])", false},
      {R"(5)", false},
      {R"({} x)", false},
      {R"({}{})", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"", false},
      {R"({"risk": 01})", false},
      {R"({"risk": -})", false},
      {R"({"a" 1})", false},
      {R"({"a": 1,})", false},
      {"{\"report_id\": \"a\nb\"}", false},  // raw control character
  };
  for (const Row& row : rows) {
    Result<report::Report> r = decodeReport(row.text);
    EXPECT_EQ(r.ok(), row.ok) << row.text;
    // Fields are compared only when both the expected and actual outcome succeed; a mismatch in ok
    // is already reported above.
    if (r.ok() && row.ok) {
      EXPECT_EQ(r->risk, row.risk) << row.text;
      EXPECT_EQ(r->id, row.id) << row.text;
    }
  }
}

TEST(JSONDecode, StringsAreRepairedNotRejected) {
  // Each pair holds JSON text and the decoded string expected from it; an invalid byte or an
  // unpaired surrogate becomes a replacement character instead of failing the parse.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\u003c\/\n")", "\xC3\xA9</\n"},
  };
  for (const auto& [text, want] : rows) {
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(v->text, want) << text;
  }
  EXPECT_FALSE(Parse(R"("\x")").ok());
  EXPECT_FALSE(Parse(R"("\u12")").ok());
}

TEST(JSONDecode, RepeatedNestedRecordsDecodeOverTheEarlierOnes) {
  Result<report::Report> r = decodeReport(
      R"({"signals": [{"rule": "a", "severity": 5}, {"rule": "z"}], "signals": [{"rule": "b"}]})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->signals.has_value());
  ASSERT_EQ(r->signals->size(), 1u);
  // The second "signals" array decodes over the first: its single element keeps severity 5 from
  // the earlier first element but takes rule "b", and the earlier second element is gone.
  EXPECT_EQ((*r->signals)[0], (types::Signal{"b", "", 5}));
  r = decodeReport(R"({"signals": [{"rule": "a"}], "signals": null})");
  ASSERT_TRUE(r.ok());
  // A later null is expected to leave signals absent, not merely unchanged.
  EXPECT_FALSE(r->signals.has_value());
  r = decodeReport(R"({"signals": []})");
  ASSERT_TRUE(r.ok());
  // An empty array is expected to be present and empty, distinct from absent.
  EXPECT_TRUE(r->signals.has_value() && r->signals->empty());
}

TEST(JSONDecode, StreamExaminesOnlyTheFirstValue) {
  // Leading whitespace is skipped, and nothing after the first value is examined.
  Result<Value> v = ParseFirst(R"( {"path": "x"} trailing garbage {)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->members.at(0).value.text, "x");
  EXPECT_FALSE(ParseFirst("").ok());
  EXPECT_FALSE(ParseFirst(R"({"path": )").ok());
}

TEST(JSONDecode, DeepNestingIsBoundedNotACrash) {
  // 5000 levels of nesting stay within kMaxDepth of 10000.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(Parse(deep).ok());
  // 200000 unclosed brackets hit the depth limit before the end of input is ever reached.
  std::string hostile(200000, '[');
  EXPECT_FALSE(Parse(hostile).ok());
}

}  // namespace
}  // namespace quenlatch::json
