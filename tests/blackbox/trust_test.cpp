// The registry trust policy through the binary: a proxy in front of a small
// registry whose package documents give publish times relative to now.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "json/value.h"
#include "support/http_util.h"
#include "support/redis_server.h"
#include "support/run.h"
#include "support/tarball.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

// The Accept header that asks for an abbreviated document. serve() recognises it by the
// "vnd.npm.install-v1+json" substring.
constexpr const char* kAbbreviatedAccept = "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8";

std::string isoHoursAgo(double hours) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// One release of a package: its version, how long ago it was published, and whether it has an
// install script.
struct Rel {
  std::string version;
  double hoursAgo;
  bool script = false;
};

// A registry document, full or abbreviated, with "latest" on the last
// release.
std::string document(const std::string& name, const std::vector<Rel>& rels, bool abbreviated) {
  // Built by string concatenation, so names and versions are not escaped. rels must not be empty,
  // because "latest" comes from rels.back().
  std::string versions, times;
  for (const Rel& r : rels) {
    if (!versions.empty()) versions += ",";
    versions += "\"" + r.version + "\":{\"name\":\"" + name + "\",\"version\":\"" + r.version + "\"";
    // The abbreviated form carries only hasInstallScript and no time map, so publish times are not
    // in it. The full form has a scripts object, with postinstall when the release has a script.
    if (abbreviated) {
      versions += r.script ? ",\"hasInstallScript\":true" : "";
    } else {
      versions += ",\"scripts\":{" + std::string(r.script ? "\"postinstall\":\"node setup.js\"" : "") + "}";
    }
    versions += ",\"dist\":{\"tarball\":\"https://registry.npmjs.org/" + name + "/-/" + name + "-" + r.version +
                ".tgz\"}}";
    times += ",\"" + r.version + "\":\"" + isoHoursAgo(r.hoursAgo) + "\"";
  }
  std::string doc = "{\"name\":\"" + name + "\",\"dist-tags\":{\"latest\":\"" + rels.back().version +
                    "\"},\"versions\":{" + versions + "}";
  // "created" is 1000 hours ago, before every release, followed by one time per version.
  if (!abbreviated) doc += ",\"time\":{\"created\":\"" + isoHoursAgo(1000) + "\"" + times + "}";
  return doc + "}";
}

// Each test gets a temporary directory with work/ as its working directory, a registry server
// answering from packages_, and counters of document requests and 304 answers.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.cwd = dir_.Mkdir("work");
    // pkg 1.1.0 is 5 h old, younger than the 72 h the tests require. allowed 2.0.0 is 1 h old but
    // allow-listed in one test. scripted 1.1.0 is 200 h old and adds an install script. plain
    // 1.1.0 has the same ages without a script.
    packages_ = {
        {"pkg", {{"1.0.0", 300}, {"1.1.0", 5}}},
        {"allowed", {{"1.0.0", 300}, {"2.0.0", 1}}},
        {"scripted", {{"1.0.0", 300}, {"1.1.0", 200, true}}},
        {"plain", {{"1.0.0", 300}, {"1.1.0", 200}}},
    };
    // Every .tgz request gets this same tarball, whatever package or version it names.
    tarball_ = Gzip(Tar({{.name = "package/package.json", .data = "{\"name\":\"x\",\"version\":\"1.0.0\"}"},
                         {.name = "package/index.js", .data = "module.exports = 1;\n"}}));
    // Created after packages_ and tarball_ are filled, because the handler reads both.
    registry_ = std::make_unique<TestServer>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  }

  // Tarballs return before the counter, so documents_ counts only document requests, including the
  // broken, huge, 404 and 304 ones. The ETag differs between the full and abbreviated forms. pkg
  // may be kept for 300 s, and the others must be revalidated on every use.
  void serve(http::ResponseWriter& w, http::Request& r) {
    // Drops the leading slash, so "/pkg" gives "pkg".
    const std::string name = r.path.substr(1);
    if (r.path.ends_with(".tgz")) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(tarball_);
      return;
    }
    ++documents_;
    if (name == "broken") {
      w.Header().Set("Content-Type", "application/json");
      // Cut off mid-object, so the document is not valid JSON.
      w.Write("{\"name\":\"broken\",\"versions\":{\"1.0.0\":{\"name\":");
      return;
    }
    if (name == "huge") {
      w.Header().Set("Content-Type", "application/json");
      // 33 << 20 is 34603008 bytes of readme, which the proxy refuses as too large.
      w.Write("{\"name\":\"huge\",\"readme\":\"" + std::string(33 << 20, 'x') + "\"}");
      return;
    }
    auto it = packages_.find(name);
    if (it == packages_.end()) {
      w.WriteHeader(404);
      w.Write("{\"error\":\"Not found\"}");
      return;
    }
    const bool abbreviated = r.headers.Get("Accept").find("vnd.npm.install-v1+json") != std::string::npos;
    const std::string etag = "\"" + name + (abbreviated ? "-a" : "-f") + "\"";
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("ETag", etag);
    w.Header().Set("Cache-Control", name == "pkg" ? "public, max-age=300" : "public, max-age=0");
    // A matching If-None-Match gets a bodiless 304 and is counted in notModified_.
    if (r.headers.Get("If-None-Match") == etag) {
      ++notModified_;
      w.WriteHeader(304);
      return;
    }
    w.Write(document(name, it->second, abbreviated));
  }

  std::string upstream() const { return "http://127.0.0.1:" + std::to_string(registry_->port()); }
  void writeConfig(const std::string& json) { dir_.Write("work/.quenlatch/config.json", json); }

  // A proxy started with the arguments, listening when it returns.
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    port_ = FreePort();
    std::vector<std::string> all = {"proxy", "start", "-port", std::to_string(port_), "-upstream", upstream()};
    all.insert(all.end(), args.begin(), args.end());
    auto c = std::make_unique<Child>(all, opts_);
    EXPECT_TRUE(WaitForPort(port_));
    return c;
  }
  // SIGINT asks the proxy to stop. Wait returns its exit status and stderr, which some tests
  // inspect.
  RunResult stop(Child& c) {
    c.Signal(SIGINT);
    return c.Wait();
  }

  TempDir dir_;
  RunOptions opts_;
  std::map<std::string, std::vector<Rel>> packages_;
  std::string tarball_;
  // Atomic because the request handler increments them while the test body reads them.
  std::atomic<int> documents_{0}, notModified_{0};
  std::unique_ptr<TestServer> registry_;
  int port_ = 0;
};

// Without a trust configuration, the young release is listed and served, and so is the release
// that adds a script.
TEST_F(Trust, OffByDefault) {
  auto proxy = start({});
  RawResponse doc = Get(port_, "/pkg");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("\"1.1.0\""), std::string::npos);
  EXPECT_EQ(Get(port_, "/pkg/-/pkg-1.1.0.tgz").status, 200);
  EXPECT_EQ(Get(port_, "/scripted/-/scripted-1.1.0.tgz").status, 200);
  stop(*proxy);
}

TEST_F(Trust, YoungReleasesAreHiddenAndRefused) {
  writeConfig(R"({"allow": ["allowed"], "trust": {"min_release_age": "3d"}})");
  const int port = FreePort();
  // proxy wrap runs a fake npm that exits 0, then the command after "--". That command loops until
  // work/done exists, keeping the proxy up while the test sends requests.
  Child c({"proxy", "wrap", "-port", std::to_string(port), "-upstream", upstream(), "--", "sh", "-c",
           "while [ ! -e done ]; do sleep 0.05; done"},
          [&] {
            RunOptions o = opts_;
            const std::string npm = dir_.Write("bin/npm", "#!/bin/sh\nexit 0\n");
            ::chmod(npm.c_str(), 0755);
            o.extraEnv = {"PATH=" + dir_ / "bin" + ":/usr/bin:/bin"};
            return o;
          }());
  // Waits for this stderr line first, then for the port.
  ASSERT_TRUE(c.WaitForStderr("running npm, stand by...\n"));
  ASSERT_TRUE(WaitForPort(port));

  // Full and abbreviated documents name only the old release, as latest.
  for (const std::string accept : {"", kAbbreviatedAccept}) {
    // The empty string sends no Accept header, and the other value asks for the abbreviated form.
    RawResponse doc = Get(port, "/pkg", accept.empty() ? "" : "Accept: " + accept + "\r\n");
    EXPECT_EQ(doc.status, 200) << accept;
    EXPECT_EQ(doc.body.find("1.1.0"), std::string::npos) << doc.body;
    EXPECT_NE(doc.body.find("\"dist-tags\":{\"latest\":\"1.0.0\"}"), std::string::npos) << doc.body;
    // Turned towards the host the client addressed.
    EXPECT_NE(doc.body.find("\"tarball\":\"http://127.0.0.1"), std::string::npos) << doc.body;
    // Content-Length matches the body after the young release was removed from it.
    EXPECT_EQ(doc.headers.Get("Content-Length"), std::to_string(doc.body.size()));
  }
  // The allow-list exempts a package from the whole policy.
  EXPECT_NE(Get(port, "/allowed").body.find("\"2.0.0\""), std::string::npos);
  EXPECT_EQ(Get(port, "/allowed/-/allowed-2.0.0.tgz").status, 200);

  EXPECT_EQ(Get(port, "/pkg/-/pkg-1.0.0.tgz").status, 200);
  RawResponse young = Get(port, "/pkg/-/pkg-1.1.0.tgz");
  EXPECT_EQ(young.status, 403);
  EXPECT_EQ(young.headers.Get("Content-Type"), "application/json");
  // 5 h since publication against the 72 h from "3d".
  const std::string reason = "published 5 h ago; this proxy requires 72 h";
  EXPECT_EQ(young.body.rfind("{\"reason\":\"" + reason + "\",\"report_id\":\"", 0), 0u) << young.body;
  EXPECT_NE(young.body.find("\",\"risk\":100,\"signals\":[{\"rule\":\"trust.min_release_age\""), std::string::npos)
      << young.body;
  EXPECT_TRUE(young.body.ends_with(",\"status\":\"BLOCKED\"}")) << young.body;
  // `report_id":"` is 12 characters long. The id runs from there to the next quote.
  const size_t idAt = young.body.find("report_id\":\"") + 12;
  const std::string id = young.body.substr(idAt, young.body.find('"', idAt) - idAt);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ("work/.quenlatch/reports/" + id + ".json"))) << id;

  // Creating done ends the wrapped command and with it the wrap. Its stderr then holds the
  // per-request log lines and the closing summary lines checked below.
  dir_.Write("work/done", "");
  RunResult r = c.Wait();
  EXPECT_NE(r.err.find(" [pkg] HIDDEN 1.1.0 (5 h old), younger than 72 h\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" [pkg] BLOCKED risk=100 files=1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\npkg  HIDDEN  1.1.0 (5 h old), younger than 72 h\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\npkg@1.1.0  BLOCKED  risk 100  " + reason + "  report " + id + "\n"), std::string::npos)
      << r.err;
}

TEST_F(Trust, NewInstallScriptRefusedAndFlagWinsOverFile) {
  // The file asks for 1000 days, but -min-age 0 on the command line wins. "nope" is not a valid
  // action, so that setting is ignored with a warning.
  writeConfig(R"({"trust": {"min_release_age": "1000d", "new_install_script": "block", "new_publisher": "nope"}})");
  auto proxy = start({"-min-age", "0"});
  RawResponse refused = Get(port_, "/scripted/-/scripted-1.1.0.tgz");
  EXPECT_EQ(refused.status, 403);
  // The reason names the earlier release that had no install script.
  EXPECT_NE(refused.body.find("1.1.0 adds an install script; 1.0.0, published before it, had none"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("\"rule\":\"trust.new_install_script\""), std::string::npos);
  // plain adds no script, and scripted 1.0.0 has no earlier release to compare against, so both
  // are served.
  EXPECT_EQ(Get(port_, "/plain/-/plain-1.1.0.tgz").status, 200);
  EXPECT_EQ(Get(port_, "/scripted/-/scripted-1.0.0.tgz").status, 200);
  // -min-age 0 switched the file's age off: every release is served.
  EXPECT_NE(Get(port_, "/pkg").body.find("\"1.1.0\""), std::string::npos);
  RunResult r = stop(*proxy);
  EXPECT_NE(r.err.find("config: trust.new_publisher ignored: not \"block\", \"warn\" or \"off\""), std::string::npos)
      << r.err;
}

// Returns a member's text by value, or "" when the key is absent.
std::string member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members)
    if (m.key == key) return m.value.text;
  return "";
}

// A refusal on the registry's metadata is a recent decision like a scan's,
// naming the report its 403 names, and that report opens from the page.
TEST_F(Trust, RefusalsAreRecentDecisionsWithTheirReport) {
  writeConfig(R"({"trust": {"new_install_script": "block"}})");
  // -ui enables the /ui/api endpoints read below.
  auto proxy = start({"-min-age", "72h", "-ui"});
  struct Case {
    const char* tarball;
    const char* package;
    const char* rule;
    const char* reason;
  } cases[] = {
      {"/pkg/-/pkg-1.1.0.tgz", "pkg", "trust.min_release_age", "published 5 h ago; this proxy requires 72 h"},
      {"/scripted/-/scripted-1.1.0.tgz", "scripted", "trust.new_install_script",
       "1.1.0 adds an install script; 1.0.0, published before it, had none"},
  };
  std::map<std::string, std::string> ids;  // package -> the 403's report id
  for (const Case& c : cases) {
    RawResponse refused = Get(port_, c.tarball);
    ASSERT_EQ(refused.status, 403) << c.tarball;
    Result<json::Value> body = json::Parse(refused.body);
    ASSERT_TRUE(body) << refused.body;
    ids[c.package] = member(*body, "report_id");
    ASSERT_FALSE(ids[c.package].empty()) << refused.body;
  }
  // Written within a second or so.
  json::Value list;
  // Polls up to 100 times, 100 ms apart after the first try, until the first member of the
  // response holds two decisions.
  for (int i = 0; i < 100 && list.elements.size() < 2; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Result<json::Value> doc = json::Parse(Get(port_, "/ui/api/decisions").body);
    if (doc && !doc->members.empty()) list = doc->members[0].value;
  }
  ASSERT_EQ(list.elements.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Decisions come newest first, so the scripted refusal, made second, is element 0.
    const Case& c = cases[1 - i];  // newest first
    const json::Value& d = list.elements[i];
    EXPECT_EQ(member(d, "package"), c.package);
    EXPECT_EQ(member(d, "version"), "1.1.0");
    EXPECT_EQ(member(d, "verdict"), "BLOCKED");
    EXPECT_EQ(member(d, "source"), "trust");
    EXPECT_EQ(member(d, "reason"), c.reason);
    EXPECT_EQ(member(d, "report_id"), ids[c.package]);
    // The report id given in the 403 opens through the UI API with the refusal's rule in it.
    RawResponse report = Get(port_, "/ui/api/report/" + ids[c.package]);
    EXPECT_EQ(report.status, 200) << c.package;
    EXPECT_NE(report.body.find("\"rule\":\"" + std::string(c.rule) + "\""), std::string::npos) << report.body;
  }
  stop(*proxy);
}

// pkg's max-age=300 lets three requests share one fetch. plain's max-age=0 sends each request
// upstream: the count goes from 1 to 4, and the second and third carry the ETag and get 304.
TEST_F(Trust, DocumentsAreKeptWhileFreshAndRevalidated) {
  auto proxy = start({"-min-age", "72h"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port_, "/pkg").status, 200);
  EXPECT_EQ(documents_.load(), 1);  // max-age=300: fetched once
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port_, "/plain").status, 200);
  EXPECT_EQ(documents_.load(), 4);  // max-age=0: asked each time...
  EXPECT_EQ(notModified_.load(), 2);  // ...with the ETag, and not sent again
  stop(*proxy);
}

// Both a document and a tarball whose document cannot be read get 502 with a short body. An
// oversized document gets its own message.
TEST_F(Trust, UnreadableDocumentsAre502AndTheProxyGoesOn) {
  auto proxy = start({"-min-age", "72h"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/broken", "package document unreadable\n"},
      {"/broken/-/broken-1.0.0.tgz", "package document unreadable\n"},
      {"/huge", "package document too large\n"},
  };
  for (const auto& [target, body] : cases) {
    RawResponse r = Get(port_, target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(r.body, body) << target;
  }
  const int before = documents_.load();
  // A second request for the broken document reaches the registry again, so a failed document is
  // not kept.
  EXPECT_EQ(Get(port_, "/broken").status, 502);
  EXPECT_EQ(documents_.load(), before + 1);  // nothing was kept
  // The 404 passes through. The missing package's tarball is still served, since there is no
  // document to judge it by.
  EXPECT_EQ(Get(port_, "/missing").status, 404);
  EXPECT_EQ(Get(port_, "/missing/-/missing-1.0.0.tgz").status, 200);  // no document: nothing to go by
  EXPECT_EQ(Get(port_, "/pkg").status, 200);
  stop(*proxy);
}

// Two proxies of a fleet on one Redis: what the first learnt from a
// package's document, the second weighs without fetching or reading the
// document again.
TEST_F(Trust, TheFleetSharesWhatDocumentsSay) {
  // Skipped where no redis-server binary is available.
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  std::vector<std::unique_ptr<Child>> proxies;
  // Starts a proxy in its own directory, with a config requiring 72 h and blocking new install
  // scripts, sharing one Redis store with a 2 s timeout. Returns its port.
  auto proxyIn = [&](const std::string& dir) {
    dir_.Write(dir + "/.quenlatch/config.json",
               R"({"trust": {"min_release_age": "72h", "new_install_script": "block"}})");
    RunOptions o = opts_;
    o.cwd = dir_ / dir;
    const int port = FreePort();
    proxies.push_back(std::make_unique<Child>(
        std::vector<std::string>{"proxy", "start", "-port", std::to_string(port), "-upstream", upstream(), "-store",
                                 redis.url() + "?timeout=2s"},
        o));
    EXPECT_TRUE(WaitForPort(port));
    return port;
  };
  const int a = proxyIn("a");
  EXPECT_EQ(Get(a, "/pkg/-/pkg-1.1.0.tgz").status, 403);
  EXPECT_EQ(Get(a, "/scripted/-/scripted-1.1.0.tgz").status, 403);
  // Proxy a fetched one document per package for its two refusals.
  ASSERT_EQ(documents_.load(), 2);

  const int b = proxyIn("b");
  // max-age=300: the fleet's facts are fresh, the upstream is not asked.
  RawResponse young = Get(b, "/pkg/-/pkg-1.1.0.tgz");
  EXPECT_EQ(young.status, 403);
  EXPECT_NE(young.body.find("published 5 h ago; this proxy requires 72 h"), std::string::npos) << young.body;
  EXPECT_EQ(documents_.load(), 2);
  // max-age=0: asked with the fleet's ETag, answered 304, refused all the
  // same from facts this proxy never read.
  RawResponse scripted = Get(b, "/scripted/-/scripted-1.1.0.tgz");
  EXPECT_EQ(scripted.status, 403);
  EXPECT_NE(scripted.body.find("\"rule\":\"trust.new_install_script\""), std::string::npos) << scripted.body;
  EXPECT_EQ(documents_.load(), 3);
  EXPECT_EQ(notModified_.load(), 1);
  // The abbreviated document takes its publish times from the same facts:
  // only the abbreviated form is fetched.
  RawResponse abbreviated = Get(b, "/pkg", std::string("Accept: ") + kAbbreviatedAccept + "\r\n");
  EXPECT_EQ(abbreviated.status, 200);
  EXPECT_EQ(abbreviated.body.find("1.1.0"), std::string::npos) << abbreviated.body;
  EXPECT_EQ(documents_.load(), 4);

  // Each package's facts are one value the store forgets in time.
  const std::string keys = redis.Cli({"KEYS", "*facts:*"});
  EXPECT_NE(keys.find(":pkg"), std::string::npos) << keys;
  EXPECT_NE(keys.find(":scripted"), std::string::npos) << keys;
  for (size_t at = 0; at < keys.size();) {
    // The last key may lack a trailing newline. npos is then clamped to the string's size.
    const size_t end = std::min(keys.find('\n', at), keys.size());
    const std::string ttl = redis.Cli({"PTTL", keys.substr(at, end - at)});
    EXPECT_GT(std::atoll(ttl.c_str()), 0) << keys.substr(at, end - at) << " " << ttl;
    at = end + 1;
  }
  for (auto& p : proxies) stop(*p);
}

TEST_F(Trust, DoctorPrintsThePolicyInForceAndWhatTheFleetTightened) {
  if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  RunOptions o = opts_;
  const std::string npm = dir_.Write("bin/npm", "#!/bin/sh\nexit 0\n");
  ::chmod(npm.c_str(), 0755);
  o.extraEnv = {"PATH=" + dir_ / "bin" + ":/usr/bin:/bin"};
  // Runs doctor and takes the 9-character status column ("ok       " or "problem  ") before
  // "trust: " through the end of that line. Returns the whole output when the line is missing, so
  // a failure shows it.
  auto trustLine = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"doctor", "-upstream", upstream()};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = RunQuenlatch(args, o).out;
    const size_t at = out.find("trust: ");
    return at == std::string::npos ? out : out.substr(at - 9, out.find('\n', at) - at + 9);
  };
  const std::string store = redis.url();
  // Doctor names the store by the given URL with "/0" appended.
  const std::string shown = store + "/0";
  writeConfig(R"({"trust": {"min_release_age": "72h", "new_publisher": "warn", "provenance_drop": "block"}})");
  // Settings print in a fixed order, unset ones as "off", and 72h as "72 h".
  const std::string local = "min_release_age=72 h new_install_script=off provenance_drop=block new_publisher=warn "
                            "version_jump=off";
  EXPECT_EQ(trustLine({}), "ok       trust: " + local + " (no shared store: the configuration's alone)");
  EXPECT_EQ(trustLine({"-store", store}), "ok       trust: " + local + " (the fleet shares none on " + shown + ")");

  // The fleet's: longer age and a new action tighten; a weaker one does not.
  dir_.Write("ops/.quenlatch/config.json",
             R"({"trust": {"min_release_age": "7d", "new_install_script": "block", "new_publisher": "off"}})");
  RunOptions ops = opts_;
  ops.cwd = dir_ / "ops";
  ASSERT_EQ(RunQuenlatch({"store", "push", "-store", store}, ops).status, 0);
  // The config now names the store itself, so doctor reads the fleet's settings without the -store
  // flag.
  writeConfig(R"({"store": ")" + store +
              R"(", "trust": {"min_release_age": "72h", "new_publisher": "warn", "provenance_drop": "block"}})");
  EXPECT_EQ(trustLine({}),
            "ok       trust: min_release_age=168 h new_install_script=block provenance_drop=block new_publisher=warn "
            "version_jump=off (tightened by the fleet on " +
                shown + ": min_release_age (72 h -> 168 h), new_install_script (off -> block))");

  // A store that does not answer is a problem: the policy in force is unknown.
  redis.Kill();
  const std::string down = trustLine({});
  EXPECT_EQ(down.rfind("problem  trust: " + local + " from the configuration; the fleet's settings could not be read (",
                       0),
            0u)
      << down;
}

}  // namespace
}  // namespace quenlatch::testing
