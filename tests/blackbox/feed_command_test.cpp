// feed update and status, the scan command's use of the list, and the
// proxy's refusal before download, through the binary. Archives come from a
// file or a server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace quenlatch::testing {
namespace {

// A single advisory for npm package "evil" whose SEMVER range is introduced at "0". The tests
// expect versions 3.1.4, 0.0.1 and 1.0.0 all to match it, with the id MAL-2025-42 quoted in the
// reason.
const std::string kEvilRecord =
    R"({"id":"MAL-2025-42","affected":[{"package":{"ecosystem":"npm","name":"evil"},)"
    R"("ranges":[{"type":"SEMVER","events":[{"introduced":"0"}]}]}]})";

class FeedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.cwd = dir_.Mkdir("work");
    // Each test starts with a fresh work directory as cwd and this archive, holding the one record
    // under its id's name.
    archive_ = dir_.Write("all.zip", Zip({{"MAL-2025-42.json", kEvilRecord}}));
  }
  TempDir dir_;
  RunOptions opts_;
  std::string archive_;
};

TEST_F(FeedCommand, UpdateStatusAndAFailedUpdateKeepsTheList) {
  // With no list yet, status exits 1 and points to `feed update`.
  RunResult r = RunQuenlatch({"feed", "status"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "feed: none; run quenlatch feed update\n");

  r = RunQuenlatch({"feed", "update", "-file", archive_}, opts_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "feed updated: 1 malicious-package advisories\n");
  // The list is stored under the cwd's .quenlatch/feed directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "work/.quenlatch/feed/index.txt"));
  r = RunQuenlatch({"feed", "status"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("feed: 1 records, updated ", 0), 0u) << r.out;
  // The status runs right after the update, so its age is expected to be "0 minutes ago".
  EXPECT_NE(r.out.find(" UTC (0 minutes ago)\n"), std::string::npos) << r.out;

  // Neither a broken archive nor one without advisories replaces the list.
  const std::string empty = dir_.Write("empty.zip", Zip({{"GHSA-1.json", R"({"id":"GHSA-1"})"}}));
  // The content starts with PK but is not a valid zip, so it counts as a broken archive.
  const std::string broken = dir_.Write("broken.zip", "PK not really");
  // The three failures are a record with no affected packages, a broken zip and a missing file.
  // Each must exit 1 with the same error prefix.
  for (const std::string& bad : {empty, broken, dir_ / "missing.zip"}) {
    r = RunQuenlatch({"feed", "update", "-file", bad}, opts_);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err.rfind("error: feed update: ", 0), 0u) << r.err;
  }
  // The earlier one-record list is still reported, so a failed update leaves the stored list as it
  // was.
  EXPECT_EQ(RunQuenlatch({"feed", "status"}, opts_).out.rfind("feed: 1 records", 0), 0u);

  r = RunQuenlatch({"feed", "nonsense"}, opts_);
  EXPECT_EQ(r.status, 1);
  // An unknown subcommand prints the usage to stderr.
  EXPECT_EQ(r.err, "usage: quenlatch feed update [-url URL] [-file ZIP]\n       quenlatch feed status\n");
}

TEST_F(FeedCommand, UpdateDownloadsFromTheGivenURL) {
  const std::string bytes = ReadAll(archive_);
  // The handler captures bytes by reference. The server serves the archive only at /npm/all.zip
  // and answers 404 for any other path.
  TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/npm/all.zip") return w.WriteHeader(404);
    w.Write(bytes);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  RunResult r = RunQuenlatch({"feed", "update", "-url", base + "/npm/all.zip"}, opts_);
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunQuenlatch({"feed", "update", "-url", base + "/nothing.zip"}, opts_);
  EXPECT_EQ(r.status, 1);
  // A download failure is reported with the full URL and the HTTP status.
  EXPECT_EQ(r.err, "error: feed update: download " + base + "/nothing.zip: status 404\n");
}

TEST_F(FeedCommand, ScanAndAuditFlagAListedPackageFromItsPackageJson) {
  const std::string pkg = dir_.Mkdir("pkg");
  dir_.Write("pkg/package.json", R"({"name":"evil","version":"3.1.4"})");
  dir_.Write("pkg/index.js", "module.exports = 1;\n");
  // The same directory is scanned before and after the update, so any change in verdict comes from
  // the list alone. The package content itself is harmless.
  RunResult before = RunQuenlatch({"scan", pkg}, opts_);
  EXPECT_NE(before.out.find("\"status\": \"SAFE\""), std::string::npos) << before.out;

  ASSERT_EQ(RunQuenlatch({"feed", "update", "-file", archive_}, opts_).status, 0);
  RunResult r = RunQuenlatch({"scan", pkg}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"status\": \"BLOCKED\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"risk\": 100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"summary\": \"known malicious package (MAL-2025-42)\""), std::string::npos) << r.out;

  // node_modules holds a listed package and an unlisted one. With -fail-on BLOCKED, the audit is
  // expected to exit 3 because one entry is blocked.
  dir_.Write("proj/node_modules/evil/package.json", R"({"name":"evil","version":"0.0.1"})");
  dir_.Write("proj/node_modules/fine/package.json", R"({"name":"fine","version":"1.0.0"})");
  r = RunQuenlatch({"audit", "-fail-on", "BLOCKED", dir_ / "proj"}, opts_);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("known malicious package (MAL-2025-42)"), std::string::npos) << r.out;

  // A damaged list is said once and not used; the scan still answers.
  dir_.Write("work/.quenlatch/feed/index.txt", "not an index\n");
  r = RunQuenlatch({"scan", pkg}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"status\": \"SAFE\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "feed: feed index: not a feed index; the known-malicious list is not in use\n");
}

TEST_F(FeedCommand, ProxyRefusesAListedReleaseWithoutDownloadingIt) {
  ASSERT_EQ(RunQuenlatch({"feed", "update", "-file", archive_}, opts_).status, 0);
  std::atomic<int> asked{0};
  // The registry counts every request it receives, so the test can show whether the proxy
  // contacted upstream at all.
  TestServer registry([&](http::ResponseWriter& w, http::Request&) {
    ++asked;
    w.WriteHeader(404);
  });
  const int port = FreePort();
  Child c({"proxy", "start", "-port", std::to_string(port), "-upstream",
           "http://127.0.0.1:" + std::to_string(registry.port())},
          opts_);
  ASSERT_TRUE(WaitForPort(port));
  RawResponse r = Get(port, "/evil/-/evil-1.0.0.tgz");
  EXPECT_EQ(r.status, 403);
  const std::string head = R"x({"reason":"known malicious package (MAL-2025-42)","report_id":")x";
  EXPECT_EQ(r.body.rfind(head, 0), 0u) << r.body;
  // A count of zero means the refusal was decided from the list, before anything was fetched from
  // upstream.
  EXPECT_EQ(asked.load(), 0);
  // The 12 skips the text `report_id":"`, and the id is taken as the next 36 characters.
  const std::string id = r.body.substr(r.body.find("report_id\":\"") + 12, 36);
  RunResult report = RunQuenlatch({"report", id}, opts_);
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("known malicious package (MAL-2025-42)"), std::string::npos);
  c.Signal(SIGINT);
  RunResult end = c.Wait();
  // On shutdown the proxy logs one BLOCKED line per refused package.
  EXPECT_NE(end.err.find(" [evil] BLOCKED risk=100 files=1\n"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace quenlatch::testing
