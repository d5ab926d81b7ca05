/*
 * Checks AppendQuoted against pairs of input and expected output, and checks that one fixed
 * sequence of Writer calls yields the expected compact and indented text.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

namespace quenlatch::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JSONWriter, Escaping) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x>&</a>", "\"\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},                                   // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong: each byte replaced
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(escaped(in), want);
}

// The same builder runs against both layouts, covering nested, empty and scalar values in one
// object.
TEST(JSONWriter, Layouts) {
  auto build = [](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    w.Int(-2);
    w.EndArray();
    w.Key("e");
    w.BeginArray();
    w.EndArray();
    w.Key("o");
    w.BeginObject();
    w.EndObject();
    w.Key("n");
    w.Null();
    w.Key("b");
    w.Bool(true);
    w.EndObject();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"a":[1,-2],"e":[],"o":{},"n":null,"b":true})");
  Writer indented(Writer::Layout::kIndented);
  build(indented);
  // In the indented form an empty container stays on its key's line, and nested elements are
  // indented two spaces for each open level.
  EXPECT_EQ(indented.str(),
            "{\n  \"a\": [\n    1,\n    -2\n  ],\n  \"e\": [],\n  \"o\": {},\n  \"n\": null,\n"
            "  \"b\": true\n}");
}

}  // namespace
}  // namespace quenlatch::json
