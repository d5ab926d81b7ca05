/*
 * Checks tarball path parsing, allow-list parsing and matching, and the allow key decoded apart
 * from the rest of the configuration. It also checks the ledger's summary text.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "json/value.h"
#include "policy/allow.h"
#include "policy/ledger.h"
#include "policy/package.h"
#include "support/temp_dir.h"

namespace quenlatch::policy {
namespace {

// Covers a scoped name, an upper-case suffix, a .tar.gz file, file names that do not repeat the
// package, and paths with no usable "/-/".
TEST(Package, ReleaseFromTarballPath) {
  const std::vector<std::pair<std::string, std::optional<PackageRef>>> cases = {
      {"/left-pad/-/left-pad-1.3.0.tgz", PackageRef{"left-pad", "1.3.0"}},
      {"/@babel/core/-/core-7.24.0-rc.1.tgz", PackageRef{"@babel/core", "7.24.0-rc.1"}},
      {"/npm/registry/ms/-/ms-2.1.3.TGZ", PackageRef{"ms", "2.1.3"}},  // a path prefix before the name
      {"/ms/-/ms-2.1.3.tar.gz", PackageRef{"ms", "2.1.3"}},
      {"/ms/-/other-2.1.3.tgz", PackageRef{"ms", ""}},  // the file does not repeat the name
      {"/ms/-/ms-.tgz", PackageRef{"ms", ""}},
      {"/ms/ms-2.1.3.tgz", std::nullopt},
      {"/-/ms-2.1.3.tgz", std::nullopt},
  };
  // PackageRef's defaulted == lets the optionals compare whole, with the path as the failure
  // message.
  for (const auto& [path, want] : cases) EXPECT_EQ(PackageFromTarballPath(path), want) << path;
}

TEST(AllowList, EntriesAndMatches) {
  AllowList list;
  for (const char* ok : {"express", "left-pad@1.3.0", "@corp/*", "@babel/core@7.24.0", "@types/node"}) {
    EXPECT_EQ(list.Add(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"", "*", "@corp", "@/*", "express@^1.0.0", "express@latest", "a b", "@x/y@",
                          ".hidden", "left-pad@1.3.0 ", "@corp/*@1.0.0"}) {
    EXPECT_NE(list.Add(bad), std::nullopt) << bad;
  }
  // A bare name matches with or without a version and a release entry only with that version. A
  // scope matches only by its exact text, and names are case-sensitive.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"express", "4.19.2", true},
      {"express", "", true},
      {"left-pad", "1.3.0", true},
      {"left-pad", "1.3.1", false},
      {"left-pad", "", false},
      {"@corp/tool", "0.1.0", true},
      {"@corporate/tool", "1.0.0", false},
      {"@babel/core", "7.24.0", true},
      {"@babel/core", "7.24.1", false},
      {"@types/node", "20.0.0", true},
      {"@types/nodes", "20.0.0", false},
      {"Express", "4.19.2", false},
  };
  for (const auto& [name, version, want] : cases) {
    EXPECT_EQ(list.Allows(name, version), want) << name << "@" << version;
  }
}

TEST(AllowList, DecodedOnItsOwnFromTheConfigurationDocument) {
  Result<json::Value> doc =
      json::Parse(R"({"threshold": 1.5, "Allow": ["express", 7, "*", "@corp/*", null], "workers": "x"})");
  ASSERT_TRUE(doc.ok());
  AllowConfig c = DecodeAllow(*doc);
  EXPECT_TRUE(c.list.Allows("express", "1.0.0"));
  EXPECT_TRUE(c.list.Allows("@corp/a", "1.0.0"));
  EXPECT_EQ(c.problems, (std::vector<std::string>{"config: allow entry 7 ignored: not a text",
                                                  "config: allow entry \"*\" ignored: not a package name",
                                                  "config: allow entry null ignored: not a text"}));

  // Neither a string nor an object is a list, so each gives one problem and no entries.
  for (const char* text : {R"({"allow": "express"})", R"({"allow": {"express": 1}})"}) {
    AllowConfig bad = DecodeAllow(*json::Parse(text));
    EXPECT_TRUE(bad.list.empty()) << text;
    EXPECT_EQ(bad.problems,
              std::vector<std::string>{"config: \"allow\" ignored: not a list of package names"});
  }
  // A non-object document, a missing key or a null key gives nothing at all.
  for (const char* text : {"null", R"({"allow": null})", R"({"other": 1})", "[1]"}) {
    AllowConfig none = DecodeAllow(*json::Parse(text));
    EXPECT_TRUE(none.list.empty() && none.problems.empty()) << text;
  }
}

TEST(AllowList, ABadListNeverChangesTheOtherKeys) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.json", R"({"threshold": 40, "allow": {"x": [1]}, "workers": 3})");
  // The full configuration still loads its other keys while the allow list is rejected with one
  // problem.
  Result<config::FileConfig> c = config::Load(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->threshold, 40);
  EXPECT_EQ(c->workers, 3);
  EXPECT_EQ(LoadAllow(path).problems.size(), 1u);
  // A missing file gives no problem line.
  EXPECT_TRUE(LoadAllow(dir / "missing.json").problems.empty());
}

TEST(Ledger, SummaryListsDecisionsThenTotals) {
  Ledger l;
  // An empty ledger prints only the totals line.
  EXPECT_EQ(Summary(l), "quenlatch: 0 tarballs checked, 0 from cache, 0 refused\n");
  l.Checked(false);
  l.Checked(true);
  l.Checked(false);
  // One BLOCKED and one ALLOWED: only the first counts as refused, and the newline in the second
  // reason prints as a space.
  l.Note({"evil@1.0.0", "BLOCKED", 100, "pipes curl/wget to shell", "id-1"});
  l.Note({"@corp/tool@2.0.0", "ALLOWED", 85, "line\none", "id-2"});
  EXPECT_EQ(Summary(l),
            "evil@1.0.0  BLOCKED  risk 100  pipes curl/wget to shell  report id-1\n"
            "@corp/tool@2.0.0  ALLOWED  risk 85  line one  report id-2\n"
            "quenlatch: 3 tarballs checked, 1 from cache, 1 refused\n");
}

}  // namespace
}  // namespace quenlatch::policy
