// npm, pnpm and yarn 1 through proxy wrap and proxy run, against a local
// registry. The clients come from the directory named by
// QUENLATCH_TEST_CLIENTS (CI installs them there); without it the tests
// skip. npm's, pnpm's and yarn's own settings and caches live in the test's
// directory: HOME and npm's user configuration point there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/registry.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

struct Client {
  std::string name;
  std::vector<std::string> add;  // the command that adds one package, name appended
};

const std::vector<Client> kClients = {
    {"npm", {"npm", "install", "--no-audit", "--no-fund"}},
    {"pnpm", {"pnpm", "add"}},
    {"yarn", {"yarn", "add", "--non-interactive"}},
};

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUENLATCH_TEST_CLIENTS");
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "QUENLATCH_TEST_CLIENTS is not set";
    home_ = dir_.Mkdir("home");
    project_ = dir_.Mkdir("project");
    dir_.Write("project/package.json", R"({"name":"project","version":"1.0.0","private":true})");
    opts_.cwd = project_;
    opts_.timeoutSeconds = 150;
    opts_.extraEnv = {"PATH=" + std::string(bin) + ":" + std::getenv("PATH"), "HOME=" + home_,
                      "XDG_CACHE_HOME=" + home_ + "/.cache", "XDG_DATA_HOME=" + home_ + "/.local/share",
                      "XDG_CONFIG_HOME=" + home_ + "/.config", "npm_config_userconfig=" + home_ + "/.npmrc",
                      "npm_config_update_notifier=false", "pnpm_config_update_notifier=false",
                      "YARN_DISABLE_SELF_UPDATE_CHECK=true",
                      // Anything that still tried the network would meet a
                      // closed port, never the internet.
                      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                      "http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                      "NO_PROXY=", "no_proxy="};
  }

  RunResult wrap(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"proxy", "wrap", "-port", "0", "-upstream", registry_.url(), "--"};
    args.insert(args.end(), command.begin(), command.end());
    return RunQuenlatch(args, opts_);
  }
  RunResult wrapAdd(const Client& c, const std::string& pkg) {
    std::vector<std::string> cmd = c.add;
    cmd.push_back(pkg);
    return wrap(cmd);
  }
  bool installed(const std::string& pkg) {
    return std::filesystem::exists(project_ + "/node_modules/" + pkg + "/package.json");
  }
  void resetProject() {
    for (const char* p : {"node_modules", "package-lock.json", "pnpm-lock.yaml", "yarn.lock"})
      std::filesystem::remove_all(project_ + "/" + p);
    dir_.Write("project/package.json", R"({"name":"project","version":"1.0.0","private":true})");
  }

  TempDir dir_;
  FakeRegistry registry_;
  std::string home_, project_;
  RunOptions opts_;
};

TEST_F(Clients, BenignInstallsRefusedFails) {
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.name);
    resetProject();
    RunResult ok = wrapAdd(c, kBenign);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_TRUE(installed(kBenign));
    EXPECT_NE(ok.err.find(" [benign-pkg] SAFE "), std::string::npos) << ok.err;
    // The registry's https:// tarball URLs reached the client turned
    // towards the proxy: no client had to ask for a tunnel.
    EXPECT_EQ(ok.err.find("refused CONNECT"), std::string::npos) << ok.err;

    RunResult refused = wrapAdd(c, kEvil);
    EXPECT_NE(refused.status, 0) << refused.out << refused.err;
    EXPECT_FALSE(installed(kEvil));
    EXPECT_NE(refused.err.find(" [evil-pkg] BLOCKED "), std::string::npos) << refused.err;
  }
  // Every client kept its cache under the state directory.
  for (const char* d : {"npm", "pnpm-store", "yarn"}) {
    EXPECT_TRUE(std::filesystem::is_directory(project_ + "/.quenlatch/clients/" + d)) << d;
  }
}

// A refused package already in a client's usual cache must not install
// from there: the wrapped client has a cache of its own.
TEST_F(Clients, WarmDefaultCacheCannotSkipTheScan) {
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.name);
    resetProject();
    // Straight from the registry, no proxy: the default cache fills.
    RunOptions direct = opts_;
    direct.program = c.add[0];
    direct.extraEnv.push_back("npm_config_registry=" + registry_.url() + "/");
    direct.extraEnv.push_back("pnpm_config_registry=" + registry_.url() + "/");
    direct.extraEnv.push_back("YARN_REGISTRY=" + registry_.url() + "/");
    for (const char* v : {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy="})
      direct.extraEnv.push_back(v);
    std::vector<std::string> args(c.add.begin() + 1, c.add.end());
    args.insert(args.end(), {"--ignore-scripts", kEvil});
    registry_.NameTarballsOnTheRequestedHost(true);
    RunResult filled = RunQuenlatch(args, direct);  // pnpm fails on the skipped script, after caching
    registry_.NameTarballsOnTheRequestedHost(false);
    ASSERT_TRUE(installed(kEvil)) << filled.out << filled.err;

    resetProject();
    RunResult r = wrapAdd(c, kEvil);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(installed(kEvil));
    EXPECT_NE(r.err.find(" [evil-pkg] BLOCKED "), std::string::npos) << r.err;
  }
}

// Lockfiles written against yarn's registry name its https:// tarball URLs.
// Each client either fetches through the proxy (and so is scanned) or fails
// at once on the refused tunnel; none waits, and none installs unscanned.
TEST_F(Clients, HttpsLockfileURLsNeitherHangNorPassUnscanned) {
  const std::string url = "https://registry.yarnpkg.com" + FakeRegistry::TarballPath(kEvil);
  const std::string integrity = registry_.Integrity(kEvil);
  struct Case {
    Client client;
    std::string lockfile, content;
    std::vector<std::string> install;
  };
  const std::string deps = R"({"name":"project","version":"1.0.0","dependencies":{"evil-pkg":"1.0.0"}})";
  const std::vector<Case> cases = {
      {kClients[0],
       "package-lock.json",
       R"({"name":"project","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"project","version":"1.0.0","dependencies":{"evil-pkg":"1.0.0"}},"node_modules/evil-pkg":{"version":"1.0.0","resolved":")" +
           url + R"(","integrity":")" + integrity + R"("}}})",
       {"npm", "ci", "--no-audit", "--no-fund"}},
      {kClients[1],
       "pnpm-lock.yaml",
       "lockfileVersion: '9.0'\n\nsettings:\n  autoInstallPeers: true\n  excludeLinksFromLockfile: false\n\n"
       "importers:\n\n  .:\n    dependencies:\n      evil-pkg:\n        specifier: 1.0.0\n        version: "
       "1.0.0\n\n"
       "packages:\n\n  evil-pkg@1.0.0:\n    resolution: {integrity: " +
           integrity + ", tarball: " + url + "}\n\nsnapshots:\n\n  evil-pkg@1.0.0: {}\n",
       {"pnpm", "install", "--frozen-lockfile"}},
      {kClients[2],
       "yarn.lock",
       "# yarn lockfile v1\n\n\nevil-pkg@1.0.0:\n  version \"1.0.0\"\n  resolved \"" + url +
           "\"\n  integrity " + integrity + "\n",
       {"yarn", "install", "--frozen-lockfile", "--non-interactive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.name);
    resetProject();
    dir_.Write("project/package.json", deps);
    dir_.Write("project/" + c.lockfile, c.content);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = wrap(c.install);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(90)) << r.err;  // a bound on waiting, not a speed figure
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(installed(kEvil)) << r.out << r.err;
    if (c.lockfile == "yarn.lock") {
      // yarn would only meet refused tunnels and retry them; wrap says so
      // before starting it.
      EXPECT_NE(r.err.find("error: yarn.lock resolves packages to https:// URLs such as " + url),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("refused CONNECT"), std::string::npos) << r.err;
    }
  }
}

std::string installedVersion(const std::string& project, const std::string& pkg) {
  const std::string pj = ReadAll(project + "/node_modules/" + pkg + "/package.json");
  const size_t at = pj.find("\"version\":\"");
  return at == std::string::npos ? "" : pj.substr(at + 11, pj.find('"', at + 11) - at - 11);
}

// Registry trust: releases younger than the age are not there for a
// client, and a release that adds an install script is refused.
TEST_F(Clients, TrustHidesYoungReleasesAndRefusesNewInstallScripts) {
  registry_.AddRelease("young-pkg", "1.0.0", 300);
  registry_.AddRelease("young-pkg", "1.1.0", 5);
  registry_.AddRelease("script-pkg", "1.0.0", 300);
  registry_.AddRelease("script-pkg", "1.1.0", 200, true);
  registry_.AddRelease("plain-pkg", "1.0.0", 300);
  registry_.AddRelease("plain-pkg", "1.1.0", 200);
  const std::string trust = R"("trust":{"min_release_age":"72h","new_install_script":"block"})";
  const std::string hidden = "\nyoung-pkg  HIDDEN  1.1.0 (5 h old), younger than 72 h\n";
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.name);
    resetProject();
    dir_.Write("project/.quenlatch/config.json", "{" + trust + "}");
    std::vector<std::string> add = c.add;
    add.insert(add.end(), {"young-pkg", "plain-pkg@1.1.0"});
    RunResult ok = wrap(add);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(installedVersion(project_, "young-pkg"), "1.0.0");
    EXPECT_EQ(installedVersion(project_, "plain-pkg"), "1.1.0");

    RunResult pinned = wrapAdd(c, "young-pkg@1.1.0");
    EXPECT_NE(pinned.status, 0) << pinned.out << pinned.err;
    EXPECT_NE(pinned.err.find(hidden), std::string::npos) << pinned.err;

    dir_.Write("project/.quenlatch/config.json", "{\"allow\":[\"young-pkg\"]," + trust + "}");
    RunResult allowed = wrapAdd(c, "young-pkg@1.1.0");
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_EQ(installedVersion(project_, "young-pkg"), "1.1.0");
  }

  // The tarball refusal is the same for every client: npm shows it.
  resetProject();
  dir_.Write("project/.quenlatch/config.json", "{" + trust + "}");
  RunResult script = wrapAdd(kClients[0], "script-pkg@1.1.0");
  EXPECT_NE(script.status, 0) << script.out << script.err;
  EXPECT_FALSE(installed("script-pkg"));
  EXPECT_NE(script.err.find("\nscript-pkg@1.1.0  BLOCKED  risk 100  1.1.0 adds an install script; 1.0.0, "
                            "published before it, had none  report "),
            std::string::npos)
      << script.err;

  // A lockfile pinned to the young release fetches its tarball directly:
  // refused, with the reason in the summary.
  resetProject();
  dir_.Write("project/.quenlatch/config.json", "{" + trust + "}");
  dir_.Write("project/package.json",
             R"({"name":"project","version":"1.0.0","dependencies":{"young-pkg":"1.1.0"}})");
  dir_.Write("project/package-lock.json",
             R"({"name":"project","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"project","version":"1.0.0","dependencies":{"young-pkg":"1.1.0"}},"node_modules/young-pkg":{"version":"1.1.0","resolved":"https://registry.npmjs.org/young-pkg/-/young-pkg-1.1.0.tgz"}}})");
  RunResult locked = wrap({"npm", "ci", "--no-audit", "--no-fund"});
  EXPECT_NE(locked.status, 0) << locked.out << locked.err;
  EXPECT_FALSE(installed("young-pkg"));
  EXPECT_NE(locked.err.find("\nyoung-pkg@1.1.0  BLOCKED  risk 100  published 5 h ago; this proxy requires 72 h"),
            std::string::npos)
      << locked.err;
}

// npm sends a lockfile's URLs on any registry host to its configured
// registry, so a package locked to yarn's https:// host installs, scanned.
TEST_F(Clients, NpmInstallsHttpsLockfileURLsThroughTheProxy) {
  const std::string url = "https://registry.yarnpkg.com" + FakeRegistry::TarballPath(kBenign);
  dir_.Write("project/package.json",
             R"({"name":"project","version":"1.0.0","dependencies":{"benign-pkg":"1.0.0"}})");
  dir_.Write(
      "project/package-lock.json",
      R"({"name":"project","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"project","version":"1.0.0","dependencies":{"benign-pkg":"1.0.0"}},"node_modules/benign-pkg":{"version":"1.0.0","resolved":")" +
          url + R"(","integrity":")" + registry_.Integrity(kBenign) + R"("}}})");
  RunResult r = wrap({"npm", "ci", "--no-audit", "--no-fund"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(installed(kBenign));
  EXPECT_NE(r.err.find(" [benign-pkg] SAFE "), std::string::npos) << r.err;
}

// set-up and tear-down through the real npm: a user's own registry and
// proxy come back after run ends on SIGTERM.
TEST_F(Clients, RunOnSigtermRestoresTheUsersNpmSettings) {
  const std::string npmrc = "registry=https://npm.corp.example/\nproxy=http://corp.example:3128/\n";
  dir_.Write("home/.npmrc", npmrc);
  Child run({"proxy", "run", "-port", "0", "-upstream", registry_.url()}, opts_);
  ASSERT_TRUE(run.WaitForStderr("Ctrl+C to stop and restore npm config\n", 120));
  const std::string during = ReadAll(home_ + "/.npmrc");
  EXPECT_NE(during.find("registry=http://registry.npmjs.org/"), std::string::npos) << during;
  EXPECT_NE(during.find("proxy=http://localhost:"), std::string::npos) << during;
  run.Signal(SIGTERM);
  RunResult r = run.Wait(120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "npm config restored to its earlier values\n");
  const std::string after = ReadAll(home_ + "/.npmrc");
  EXPECT_NE(after.find("registry=https://npm.corp.example/"), std::string::npos) << after;
  EXPECT_NE(after.find("proxy=http://corp.example:3128/"), std::string::npos) << after;
  EXPECT_EQ(after.find("https-proxy"), std::string::npos) << after;
}

}  // namespace
}  // namespace quenlatch::testing
