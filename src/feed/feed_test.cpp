/*
 * Tests the known-malicious feed from version precedence up. It covers parsing OSV-style records,
 * the index and its text file form, and building an index from a zip archive. It also covers
 * downloading over a loopback HTTP server, the live view of the index file, and checking an
 * unpacked package directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "feed/index.h"
#include "feed/live.h"
#include "feed/osv.h"
#include "feed/package_check.h"
#include "feed/semver.h"
#include "feed/update.h"
#include "support/http_util.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace quenlatch::feed {
namespace {

// Builds one npm record. The extra text is spliced in before "affected" and must end with a comma.
// The affected argument holds the inner fields of the affected entry, without braces.
std::string record(const std::string& id, const std::string& name, const std::string& affected,
                   const std::string& extra = "") {
  return R"({"id":")" + id + R"(",)" + extra + R"("affected":[{"package":{"ecosystem":"npm","name":")" +
         name + R"("},)" + affected + "}]}";
}

TEST(Semver, Precedence) {
  // A nullopt expectation means the pair cannot be compared: a two-part version, a dangling hyphen
  // and a non-version. Numeric prerelease parts compare as numbers (2 before 10) and sort before
  // alphanumeric ones. Build metadata is ignored, and a leading v or = is accepted.
  const std::vector<std::tuple<std::string, std::string, std::optional<int>>> cases = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.0", "1.0.1", -1},
      {"1.10.0", "1.9.9", 1},
      {"v2.0.0", "=2.0.0", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"x", "1.0.0", std::nullopt},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(CompareVersions(a, b), want) << a << " vs " << b;
}

TEST(Advisory, RangesVersionsAndWhatIsLeftOut) {
  // The SEMVER events pair into three spans. Introduced 2.0.0 is closed by fixed 2.1.0, introduced
  // 3.0.0 is closed by last_affected 3.0.5, and introduced 4.0.0 stays open. The GIT range yields
  // nothing.
  Result<std::optional<Advisory>> a = ParseAdvisory(record(
      "MAL-2024-1", "evil",
      R"("versions":["1.0.0","1.0.2"],"ranges":[{"type":"SEMVER","events":[{"introduced":"2.0.0"},{"fixed":"2.1.0"},)"
      R"({"introduced":"3.0.0"},{"last_affected":"3.0.5"},{"introduced":"4.0.0"}]},)"
      R"({"type":"GIT","events":[{"introduced":"abc"}]}])"));
  ASSERT_TRUE(a.ok() && a->has_value());
  ASSERT_EQ((*a)->affected.size(), 1u);
  const Affected& af = (*a)->affected[0];
  EXPECT_EQ(af.versions, (std::vector<std::string>{"1.0.0", "1.0.2"}));
  EXPECT_EQ(af.spans, (std::vector<Span>{{"2.0.0", "2.1.0", ""}, {"3.0.0", "", "3.0.5"}, {"4.0.0", "", ""}}));

  // A non-MAL identifier, a withdrawn record and a record for another ecosystem all parse without
  // error, yet give no advisory.
  for (const std::string& none :
       {record("GHSA-xxxx", "evil", R"("versions":["1.0.0"])"),
        record("MAL-2024-2", "evil", R"("versions":["1.0.0"])", R"("withdrawn":"2024-05-01T00:00:00Z",)"),
        std::string(R"({"id":"MAL-2024-3","affected":[{"package":{"ecosystem":"PyPI","name":"evil"}}]})")}) {
    Result<std::optional<Advisory>> n = ParseAdvisory(none);
    ASSERT_TRUE(n.ok()) << none;
    EXPECT_FALSE(n->has_value()) << none;
  }
  // A package named without versions or ranges is malicious in all of them.
  Result<std::optional<Advisory>> bare =
      ParseAdvisory(R"({"id":"MAL-1","affected":[{"package":{"name":"x"}}]})");
  ASSERT_TRUE(bare.ok() && bare->has_value());
  // Stored as one open span from 0, which Lookup matches even for an empty version.
  EXPECT_EQ((*bare)->affected[0].spans, (std::vector<Span>{{"0", "", ""}}));
  // Broken JSON is an error, unlike a record that is merely left out.
  EXPECT_FALSE(ParseAdvisory("{").ok());
}

TEST(Index, LookupSurvivesTheFileForm) {
  Index idx;
  idx.Add(**ParseAdvisory(record("MAL-1", "evil",
                                 R"("versions":["0.9.0"],"ranges":[{"type":"SEMVER","events":[)"
                                 R"({"introduced":"1.0.0"},{"fixed":"1.2.0"}]}])")));
  idx.Add(**ParseAdvisory(
      record("MAL-2", "@scope/all", R"("ranges":[{"type":"ECOSYSTEM","events":[{"introduced":"0"}]}])")));
  idx.Add(**ParseAdvisory(
      record("MAL-3", "upto",
             R"("ranges":[{"type":"SEMVER","events":[{"introduced":"0"},{"last_affected":"2.0.0"}]}])")));
  idx.Add(
      **ParseAdvisory(record("MAL-4", "bad name", R"("versions":["1.0.0"])")));  // cannot be stored: dropped
  idx.setUpdated(1700000000);
  Result<Index> back = Index::Parse(idx.Serialize());
  ASSERT_TRUE(back.ok()) << back.error().message();
  // MAL-4's name has a space, so Add keeps nothing of it, and records counts 3 of the 4 advisories
  // added.
  EXPECT_EQ(back->records(), 3);
  EXPECT_EQ(back->updated(), 1700000000);
  // For evil, the listed 0.9.0 and the range from 1.0.0 up to fixed 1.2.0 match, including the
  // prerelease 1.1.9-beta. The fixed version 1.2.0 itself does not match. An empty version only
  // matches an advisory for every version, so evil misses while @scope/all hits. For upto,
  // last_affected 2.0.0 is inclusive.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"evil", "0.9.0", "MAL-1"},
      {"evil", "1.0.0", "MAL-1"},
      {"evil", "1.1.9-beta", "MAL-1"},
      {"evil", "1.2.0", std::nullopt},
      {"evil", "0.9.1", std::nullopt},
      {"evil", "", std::nullopt},
      {"@scope/all", "9.9.9", "MAL-2"},
      {"@scope/all", "", "MAL-2"},
      {"@scope/all", "not-semver", "MAL-2"},
      {"upto", "2.0.0", "MAL-3"},
      {"upto", "2.0.1", std::nullopt},
      {"other", "1.0.0", std::nullopt},
  };
  // The same cases run against the built index and against the one read back from its serialized
  // form.
  for (const Index* i : {&idx, &*back}) {
    for (const auto& [name, version, want] : cases)
      EXPECT_EQ(i->Lookup(name, version), want) << name << "@" << version;
  }
  // Rejected: empty text, a wrong first line, a non-numeric updated value, and an R line with too
  // few fields.
  for (const char* bad :
       {"", "something else\n", "quenlatch-feed 1\nupdated x\n", "quenlatch-feed 1\nR a b\n"}) {
    EXPECT_FALSE(Index::Parse(bad).ok()) << bad;
  }
}

// The archive written to a file, as BuildIndex reads it.
std::string archiveFile(const testing::TempDir& dir, const std::string& bytes) {
  return dir.Write("all.zip", bytes);
}

TEST(Update, BuildsFromAnArchive) {
  testing::TempDir dir;
  const std::string archive = testing::Zip({
      {"MAL-1.json", record("MAL-1", "evil", R"("versions":["1.0.0"])")},
      {"GHSA-1.json", record("GHSA-1", "lodash", R"("versions":["4.17.0"])")},
      {"MAL-2.json",
       record("MAL-2", "gone", R"("versions":["1.0.0"])", R"("withdrawn":"2024-01-01T00:00:00Z",)")},
      {"MAL-3.json", "{not json"},
      {"README.txt", "not a record"},
  });
  Result<Built> b = BuildIndex(archiveFile(dir, archive));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->index.records(), 1);
  EXPECT_EQ(b->skipped, 1);
  EXPECT_EQ(b->index.Lookup("evil", "1.0.0"), "MAL-1");
  // The withdrawn MAL-2 leaves no entry, so its release is not found.
  EXPECT_EQ(b->index.Lookup("gone", "1.0.0"), std::nullopt);
}

// Whatever is wrong with the archive, the update fails with the file named
// (and so never replaces a good index with a partial one).
TEST(Update, BrokenArchivesAreErrors) {
  testing::TempDir dir;
  const std::string body = record("MAL-1", "evil", R"("versions":["1.0.0"])");
  const std::string good = testing::Zip({{"MAL-1.json", body}, {"MAL-2.json", body}}, true);
  std::string badCRC = good;
  badCRC[badCRC.find("\"evil\"") + 1] = 'E';  // the stored bytes no longer match their checksum
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a zip", "not a zip"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"bad checksum", badCRC},
  };
  // The undamaged archive builds, so each failure below comes from the damage alone.
  ASSERT_TRUE(BuildIndex(archiveFile(dir, good)).ok());
  for (const auto& [what, bytes] : cases) {
    const std::string path = dir.Write(what + ".zip", bytes);
    Result<Built> b = BuildIndex(path);
    ASSERT_FALSE(b.ok()) << what;
    const std::string& msg = b.error().message();
    // Each error starts with "read <path>: " and carries a "zip: " message further on.
    EXPECT_EQ(msg.rfind("read " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find("zip: "), std::string::npos) << msg;
  }
  // A missing file fails as well.
  EXPECT_FALSE(BuildIndex(dir / "missing.zip").ok());
}

// OSV's real archive has far more than 65,535 entries, which takes Zip64.
TEST(Update, ReadsAZip64Archive) {
  std::vector<std::pair<std::string, std::string>> files;
  constexpr int kEntries = 70000;
  files.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = "MAL-" + std::to_string(i);
    files.push_back({id + ".json", record(id, "p" + std::to_string(i), R"("versions":["1.0.0"])")});
  }
  testing::TempDir dir;
  Result<Built> b = BuildIndex(archiveFile(dir, testing::Zip(files, true)));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->index.records(), kEntries);
  // The last entry is looked up to show that nothing past the first 65,535 was lost.
  EXPECT_EQ(b->index.Lookup("p69999", "1.0.0"), "MAL-69999");
}

TEST(Update, DownloadsOverLoopback) {
  const std::string archive =
      testing::Zip({{"MAL-1.json", record("MAL-1", "evil", R"("versions":["1.0.0"])")}});
  // Serves the archive only at /npm/all.zip and answers 404 everywhere else.
  testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/npm/all.zip") return w.WriteHeader(404);
    w.Write(archive);
  });
  testing::TempDir dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE((Download(base + "/npm/all.zip", dir / "got.zip", std::chrono::seconds(10))).ok());
  EXPECT_EQ(testing::ReadAll(dir / "got.zip"), archive);
  Status missing = Download(base + "/other.zip", dir / "other.zip", std::chrono::seconds(10));
  ASSERT_FALSE(missing.ok());
  // A non-success status fails, with the URL and the status in the message.
  EXPECT_EQ(missing.error().message(), "download " + base + "/other.zip: status 404");
}

// A proxy left running sees `feed update` without a restart, and keeps
// the list it has when the file turns unreadable.
TEST(Live, FollowsTheFile) {
  testing::TempDir dir;
  const std::string path = dir / "index.txt";
  // A recheck interval of 0 makes every Current call look at the file again, so each Save below
  // shows at once.
  Live live(path, std::chrono::milliseconds(0));
  EXPECT_EQ(live.Current(), nullptr);
  Index one;
  one.Add(**ParseAdvisory(record("MAL-1", "evil", R"("versions":["1.0.0"])")));
  ASSERT_TRUE((Save(path, one)).ok());
  ASSERT_NE(live.Current(), nullptr);
  EXPECT_EQ(live.Current()->Lookup("evil", "1.0.0"), "MAL-1");
  Index two = one;
  two.Add(**ParseAdvisory(record("MAL-2", "worse", R"("versions":["2.0.0"])")));
  ASSERT_TRUE((Save(path, two)).ok());
  EXPECT_EQ(live.Current()->Lookup("worse", "2.0.0"), "MAL-2");
  dir.Write("index.txt", "garbage\n");
  EXPECT_EQ(live.Current()->Lookup("worse", "2.0.0"), "MAL-2");
  EXPECT_FALSE(live.LastError().ok());
  std::filesystem::remove(path);
  // Removal, unlike a failed parse, drops the index.
  EXPECT_EQ(live.Current(), nullptr);
}

TEST(PackageCheck, ReadsTheDeclaredRelease) {
  Index idx;
  idx.Add(**ParseAdvisory(record("MAL-7", "evil", R"("versions":["1.0.0"])")));
  testing::TempDir dir;
  EXPECT_FALSE(CheckPackageDir(dir.path(), idx));  // no package.json
  dir.Write("package.json", R"({"name":"evil","version":"1.0.1"})");
  // Same name, but version 1.0.1, which MAL-7 does not list.
  EXPECT_FALSE(CheckPackageDir(dir.path(), idx));
  dir.Write("package.json", R"({"name":"evil","version":"1.0.0"})");
  std::optional<Hit> hit = CheckPackageDir(dir.path(), idx);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "MAL-7");
  EXPECT_EQ(hit->package.String(), "evil@1.0.0");
}

}  // namespace
}  // namespace quenlatch::feed
