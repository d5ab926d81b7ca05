#include "audit/lockfile_audit.h"

#include <gtest/gtest.h>

namespace quenlatch::audit {
namespace {

TEST(TarballURL, AlwaysTheUpstreamAndOnlyARegistryPath) {
  const std::string up = "http://127.0.0.1:4873/npm/";
  struct {
    std::string name, version, resolved;
    std::optional<std::string> want;  // nothing: away from the registry, not fetched
  } cases[] = {
      {"a", "1.0.0", "", "http://127.0.0.1:4873/npm/a/-/a-1.0.0.tgz"},
      {"@s/b", "2.0.0", "", "http://127.0.0.1:4873/npm/@s/b/-/b-2.0.0.tgz"},
      // the public registry's path, on the upstream
      {"a", "1.0.0", "https://registry.npmjs.org/a/-/a-1.0.0.tgz", "http://127.0.0.1:4873/npm/a/-/a-1.0.0.tgz"},
      {"a", "1.0.0", "https://registry.yarnpkg.com/a/-/a-1.0.0.tgz#abc", "http://127.0.0.1:4873/npm/a/-/a-1.0.0.tgz"},
      // the upstream's own host: its path, with the upstream's scheme
      {"a", "1.0.0", "https://127.0.0.1:4873/npm/a/-/a-1.0.0.tgz?x=1",
       "http://127.0.0.1:4873/npm/a/-/a-1.0.0.tgz?x=1"},
      {"a", "1.0.0", "https://elsewhere.example/a-1.0.0.tgz", std::nullopt},
      {"a", "1.0.0", "http://127.0.0.1:9999/npm/a/-/a-1.0.0.tgz", std::nullopt},  // another port
      // read as the registry by one parser and as another host by the next
      {"a", "1.0.0", "https://elsewhere.example@registry.npmjs.org/a/-/a-1.0.0.tgz", std::nullopt},
      {"a", "1.0.0", "https://elsewhere.example\\@registry.npmjs.org/a/-/a-1.0.0.tgz", std::nullopt},
      {"a", "1.0.0", "https://registry.npmjs.org\\.elsewhere.example/a-1.0.0.tgz", std::nullopt},
      // climbing out of the registry's paths
      {"a", "1.0.0", "https://registry.npmjs.org/../admin/a-1.0.0.tgz", std::nullopt},
      {"a", "1.0.0", "https://registry.npmjs.org/a/%2e%2E/x.tgz", std::nullopt},
      {"a", "1.0.0", "file:///etc/passwd", std::nullopt},
      {"a", "1.0.0", "ftp://registry.npmjs.org/a/-/a-1.0.0.tgz", std::nullopt},
      {"a", "1.0.0", "registry.npmjs.org/a/-/a-1.0.0.tgz", std::nullopt},
  };
  for (const auto& c : cases) {
    lockfile::Package p;
    p.name = c.name;
    p.version = c.version;
    p.resolved = c.resolved;
    EXPECT_EQ(TarballURL(p, up), c.want) << c.resolved;
  }
}

TEST(TarballManifest, KeptAndReadBack) {
  TarballManifest m;
  m.installScripts = {{"postinstall", "node \"x.js\"\n; echo \\"}, {"install", ""}};
  m.dependencies = {"@s/a", "b"};
  std::optional<TarballManifest> back = ParseManifestJSON(ManifestJSON(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->installScripts, m.installScripts);
  EXPECT_EQ(back->dependencies, m.dependencies);
  ASSERT_TRUE(ParseManifestJSON(ManifestJSON({})));

  // A file that is not one is a miss, never a manifest with parts missing.
  for (const char* text : {"", "[]", "{}", R"({"install_scripts": []})", R"({"install_scripts": [["a"]], "dependencies": []})",
                           R"({"install_scripts": [], "dependencies": [1]})", R"({"install_scripts": {}, "dependencies": []})",
                           R"({"install_scripts": [], "dependencies": [)"})
    EXPECT_FALSE(ParseManifestJSON(text)) << text;
}

}  // namespace
}  // namespace quenlatch::audit
