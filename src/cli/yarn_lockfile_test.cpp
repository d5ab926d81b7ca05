/*
 * Table test of YarnTunnelledURL over four projects: an https lockfile, one resolving to a local
 * http address, one on the public registry over http, and one with no lockfile.
 */
#include "cli/yarn_lockfile.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quenlatch::cli {
namespace {

// A yarn 1 lockfile whose one resolved URL carries a #abc hash, which the expected result drops.
constexpr const char* kLock =
    "# yarn lockfile v1\n\n\nms@^2.1.3:\n  version \"2.1.3\"\n"
    "  resolved \"https://registry.yarnpkg.com/ms/-/ms-2.1.3.tgz#abc\"\n  integrity sha512-x\n";

TEST(YarnLockfile, FindsTunnelledURLsOnlyForFetchingYarnCommands) {
  testing::TempDir dir;
  const std::string https = dir.Mkdir("https");
  dir.Write("https/yarn.lock", kLock);
  const std::string plain = dir.Mkdir("plain");
  dir.Write("plain/yarn.lock", "ms@^2.1.3:\n  resolved \"http://127.0.0.1:8080/ms/-/ms-2.1.3.tgz#abc\"\n");
  const std::string upgraded = dir.Mkdir("upgraded");
  dir.Write("upgraded/yarn.lock", "ms@^2.1.3:\n  resolved \"http://registry.npmjs.org/ms/-/ms-2.1.3.tgz\"\n");
  const std::string none = dir.Mkdir("none");
  const std::string url = "https://registry.yarnpkg.com/ms/-/ms-2.1.3.tgz";

  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"yarn", "--cwd", https}, url},
      {{"/usr/local/bin/yarn", "install", "--frozen-lockfile", "--cwd=" + https}, url},
      {{"yarnpkg", "--cwd", https, "add", "left-pad"}, url},
      {{"yarn", "--cwd", upgraded, "install"}, "http://registry.npmjs.org/ms/-/ms-2.1.3.tgz"},
      {{"yarn", "--cwd", https, "run", "build"}, std::nullopt},  // runs a script, fetches nothing
      {{"yarn", "--cwd", plain, "install"}, std::nullopt},       // the proxy's own URLs
      {{"yarn", "--cwd", none, "install"}, std::nullopt},        // no lockfile
      {{"npm", "install", "--prefix", https}, std::nullopt},     // npm rewrites such URLs itself
  };
  // The command's last word, mostly the project directory, labels a failing case.
  for (const Case& c : cases) EXPECT_EQ(YarnTunnelledURL(c.command), c.want) << c.command.back();
}

}  // namespace
}  // namespace quenlatch::cli
