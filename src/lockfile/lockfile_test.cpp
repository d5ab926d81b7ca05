#include "lockfile/lockfile.h"

#include <gtest/gtest.h>

#include "lockfile/compare.h"
#include "lockfile/integrity.h"
#include "lockfile/yaml.h"

namespace quenlatch::lockfile {
namespace {

// One line per package: name@version, then what sets it apart.
std::vector<std::string> describe(const Lockfile& lock) {
  static const char* kSources[] = {"", " git", " local", " workspace", " bundled", " patched"};
  std::vector<std::string> out;
  for (const Package& p : lock.packages) {
    std::string s = p.name + "@" + p.version + kSources[static_cast<int>(p.source)];
    if (!p.origin.empty()) s += " <" + p.origin + ">";
    if (!p.alias.empty()) s += " as " + p.alias;
    if (!p.resolved.empty()) s += " " + p.resolved;
    if (!p.integrity.empty()) s += " " + p.integrity;
    if (p.dev) s += " dev";
    if (p.optional) s += " optional";
    out.push_back(s);
  }
  return out;
}

struct Case {
  const char* what;
  const char* file;
  const char* text;
  Format format;
  std::vector<std::string> want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Result<Lockfile> lock = Parse(c.file, c.text);
    ASSERT_TRUE(lock) << c.what << ": " << lock.error().message();
    EXPECT_EQ(lock->format, c.format) << c.what;
    EXPECT_EQ(describe(*lock), c.want) << c.what;
  }
}

TEST(Lockfile, Npm) {
  check({
      {"v3: nested copies merge, aliases, git, bundled, platform packages, workspaces", "package-lock.json",
       R"({"lockfileVersion": 3, "packages": {
         "": {"name": "app", "workspaces": ["packages/*"]},
         "node_modules/a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.0.tgz",
                            "integrity": "sha512-AAA=", "dev": true},
         "node_modules/b/node_modules/a": {"version": "1.0.0", "integrity": "sha512-AAA="},
         "node_modules/c": {"name": "real-c", "version": "2.0.0", "integrity": "sha512-CCC="},
         "node_modules/g": {"version": "1.0.0", "resolved": "git+ssh://git@github.com/o/g.git#0123abc"},
         "node_modules/b": {"version": "3.0.0", "integrity": "sha512-BBB=", "bundleDependencies": ["x"]},
         "node_modules/b/node_modules/x": {"version": "0.1.0", "inBundle": true},
         "node_modules/@esbuild/linux-x64": {"version": "0.20.0", "integrity": "sha512-EEE=", "optional": true,
                                             "os": ["linux"], "cpu": ["x64"]},
         "node_modules/w": {"resolved": "packages/w", "link": true},
         "packages/w": {"name": "w", "version": "0.0.1"},
         "node_modules/t": {"version": "1.0.0", "resolved": "file:vendor/t-1.0.0.tgz"}
       }})",
       Format::kNpm,
       {"a@1.0.0 https://registry.npmjs.org/a/-/a-1.0.0.tgz sha512-AAA=",
        "real-c@2.0.0 as c sha512-CCC=", "g@ git <git+ssh://git@github.com/o/g.git#0123abc>",
        "b@3.0.0 sha512-BBB=", "x@0.1.0 bundled <b>", "@esbuild/linux-x64@0.20.0 sha512-EEE= optional",
        "w@0.0.1 workspace <packages/w>", "t@ local <file:vendor/t-1.0.0.tgz>"}},
      {"v1: nested dependencies, alias in the version, bundled and file", "npm-shrinkwrap.json",
       R"({"lockfileVersion": 1, "dependencies": {
         "a": {"version": "1.0.0", "resolved": "https://registry.npmjs.org/a/-/a-1.0.0.tgz",
               "integrity": "sha1-AAA=", "dev": true, "optional": true,
               "dependencies": {"b": {"version": "2.0.0", "bundled": true}}},
         "c": {"version": "npm:real-c@2.0.0", "integrity": "sha512-CCC="},
         "d": {"version": "github:o/d#abc"},
         "e": {"version": "file:../e"}
       }})",
       Format::kNpm,
       {"a@1.0.0 https://registry.npmjs.org/a/-/a-1.0.0.tgz sha1-AAA= dev optional", "b@2.0.0 bundled <a>",
        "real-c@2.0.0 as c sha512-CCC=", "d@ git <github:o/d#abc>", "e@ local <file:../e>"}},
      {"v2 reads packages, not the old tree kept beside it", "package-lock.json",
       R"({"lockfileVersion": 2, "packages": {"node_modules/a": {"version": "1.0.0"}},
           "dependencies": {"zzz": {"version": "9.9.9"}}})",
       Format::kNpm, {"a@1.0.0"}},
  });
}

TEST(Lockfile, Pnpm) {
  check({
      {"v9", "pnpm-lock.yaml", R"(lockfileVersion: '9.0'
importers:
  .:
    dependencies:
      c: {specifier: npm:real-c@2, version: real-c@2.0.0}
  packages/w:
    dependencies: {}
packages:
  '@s/a@1.0.0':
    resolution: {integrity: sha512-AAA=}
  real-c@2.0.0:
    resolution: {integrity: sha512-CCC=}
    bundledDependencies: [x]
  g@https://codeload.github.com/o/g/tar.gz/0123abc:
    resolution: {tarball: https://codeload.github.com/o/g/tar.gz/0123abc}
    version: 1.0.0
  l@file:vendor/l:
    resolution: {directory: vendor/l, type: directory}
  '@esbuild/linux-x64@0.20.0':
    resolution: {integrity: sha512-EEE=}
    cpu: [x64]
    os: [linux]
snapshots:
  '@s/a@1.0.0': {}
)",
       Format::kPnpm,
       {"w@ workspace <packages/w>", "@s/a@1.0.0 sha512-AAA=", "real-c@2.0.0 sha512-CCC=",
        "g@ git <https://codeload.github.com/o/g/tar.gz/0123abc>", "l@ local <vendor/l>",
        "@esbuild/linux-x64@0.20.0 sha512-EEE="}},
      {"v6 with peers, dev and optional", "pnpm-lock.yaml", R"(lockfileVersion: '6.0'
packages:
  /a@1.0.0(b@2.0.0):
    resolution: {integrity: sha512-AAA=}
    dev: true
  /@s/o@1.0.0:
    resolution: {integrity: sha512-OOO=}
    dev: false
    optional: true
  /g@1.0.0:
    resolution: {type: git, repo: https://example.com/g.git, commit: 0123abc}
    name: g
    version: 1.0.0
)",
       Format::kPnpm,
       {"a@1.0.0 sha512-AAA= dev", "@s/o@1.0.0 sha512-OOO= optional",
        "g@ git <https://example.com/g.git#0123abc>"}},
      {"v5 slash-separated keys, a tarball on the registry", "pnpm-lock.yaml", R"(lockfileVersion: 5.4
packages:
  /a/1.0.0_b@2.0.0:
    resolution: {integrity: sha512-AAA=}
  /@s/b/2.0.0:
    resolution: {integrity: sha512-BBB=, tarball: https://registry.npmjs.org/@s/b/-/b-2.0.0.tgz}
)",
       Format::kPnpm,
       {"a@1.0.0 sha512-AAA=", "@s/b@2.0.0 https://registry.npmjs.org/@s/b/-/b-2.0.0.tgz sha512-BBB="}},
  });
}

TEST(Lockfile, Yarn) {
  check({
      {"yarn 1", "yarn.lock", R"(# THIS IS AN AUTOGENERATED FILE. DO NOT EDIT THIS FILE DIRECTLY.
# yarn lockfile v1


"@s/a@^1.0.0", "@s/a@^1.0.1":
  version "1.0.2"
  resolved "https://registry.yarnpkg.com/@s/a/-/a-1.0.2.tgz#0000000000000000000000000000000000000000"
  integrity sha512-AAA=
  dependencies:
    b "^2"

b@^2:
  version "2.0.0"
  resolved "https://registry.yarnpkg.com/b/-/b-2.0.0.tgz#a94a8fe5ccb19ba61c4c0873d391e987982fbbd3"

c@npm:real-c@^2:
  version "2.0.0"
  resolved "https://registry.yarnpkg.com/real-c/-/real-c-2.0.0.tgz"
  integrity sha512-CCC=

"g@github:o/g":
  version "1.0.0"
  resolved "https://codeload.github.com/o/g/tar.gz/0123abc"

l@file:./vendor/l:
  version "0.0.1"
)",
       Format::kYarnClassic,
       {"@s/a@1.0.2 https://registry.yarnpkg.com/@s/a/-/a-1.0.2.tgz sha512-AAA=",
        // the digest in the URL stands in for a missing integrity line
        "b@2.0.0 https://registry.yarnpkg.com/b/-/b-2.0.0.tgz sha1-qUqP5cyxm6YcTAhz05Hph5gvu9M=",
        "real-c@2.0.0 as c https://registry.yarnpkg.com/real-c/-/real-c-2.0.0.tgz sha512-CCC=",
        "g@ git <github:o/g>", "l@ local <file:./vendor/l>"}},
      {"berry", "yarn.lock", R"(# This file is generated by running "yarn install" inside your project.

__metadata:
  version: 6
  cacheKey: 8

"@s/a@npm:^1.0.0, @s/a@npm:^1.0.1":
  version: 1.0.2
  resolution: "@s/a@npm:1.0.2"
  checksum: 1234abcd
  languageName: node
  linkType: hard

"app@workspace:.":
  version: 0.0.0-use.local
  resolution: "app@workspace:."
  languageName: unknown
  linkType: soft

"c@npm:real-c@^2":
  version: 2.0.0
  resolution: "real-c@npm:2.0.0"

"g@https://github.com/o/g.git":
  version: 1.0.0
  resolution: "g@https://github.com/o/g.git#commit=0123abc"

"@esbuild/linux-x64@npm:0.20.0":
  version: 0.20.0
  resolution: "@esbuild/linux-x64@npm:0.20.0"
  conditions: os=linux & cpu=x64

"resolve@patch:resolve@^1#~builtin<compat/resolve>":
  version: 1.22.1
  resolution: "resolve@patch:resolve@npm%3A1.22.1#~builtin<compat/resolve>::version=1.22.1"

"t@https://example.com/t-1.0.0.tgz":
  version: 1.0.0
  resolution: "t@https://example.com/t-1.0.0.tgz"
)",
       Format::kYarnBerry,
       {"@s/a@1.0.2", "app@ workspace <workspace:.>", "real-c@2.0.0 as c",
        "g@ git <https://github.com/o/g.git#commit=0123abc>", "@esbuild/linux-x64@0.20.0 optional",
        "resolve@ patched <patch:resolve@npm%3A1.22.1#~builtin<compat/resolve>::version=1.22.1>",
        "t@1.0.0 https://example.com/t-1.0.0.tgz"}},
  });
}

TEST(Lockfile, FormatByContentUnderAnotherName) {
  struct {
    const char* text;
    Format want;
  } cases[] = {
      {R"({"lockfileVersion": 3, "packages": {}})", Format::kNpm},
      {"lockfileVersion: '9.0'\n", Format::kPnpm},
      {"# yarn lockfile v1\n\na@^1:\n  version \"1.0.0\"\n", Format::kYarnClassic},
      {"__metadata:\n  version: 6\n", Format::kYarnBerry},
  };
  for (const auto& c : cases) {
    Result<Lockfile> lock = Parse("/tmp/old.lock", c.text);
    ASSERT_TRUE(lock) << c.text << ": " << lock.error().message();
    EXPECT_EQ(lock->format, c.want) << c.text;
  }
}

TEST(Lockfile, RefusesBrokenAndHostileDocuments) {
  struct {
    const char* file;
    const char* text;
    const char* error;
  } cases[] = {
      {"package-lock.json", "{\"packages\": ", "npm lockfile: "},
      {"package-lock.json", "[1]", "npm lockfile: not a JSON object"},
      {"pnpm-lock.yaml", "packages: {}\n", "pnpm lockfile: no lockfileVersion"},
      {"pnpm-lock.yaml", "lockfileVersion: '9.0'\npackages: [unclosed\n", "pnpm lockfile: yaml line"},
      // aliases would let a few lines stand for millions of nodes
      {"pnpm-lock.yaml", "lockfileVersion: '9.0'\na: &x [1, 2]\nb: [*x, *x, *x]\n",
       "pnpm lockfile: yaml line 3: aliases are not accepted"},
      {"yarn.lock", "# yarn lockfile v1\nnot a header\n", "yarn 1 lockfile: line 2: expected a block header"},
  };
  for (const auto& c : cases) {
    Result<Lockfile> lock = Parse(c.file, c.text);
    ASSERT_FALSE(lock) << c.text;
    EXPECT_TRUE(lock.error().message().starts_with(c.error)) << lock.error().message();
  }
  std::string deep = "lockfileVersion: '9.0'\npackages: ";
  for (int i = 0; i < 10000; ++i) deep += "[";
  EXPECT_FALSE(Parse("pnpm-lock.yaml", deep));
}

TEST(Integrity, StrongestAlgorithmDecides) {
  const std::string data = "tarball bytes";
  const std::string sha512 = Sri("sha512", data), sha1 = Sri("sha1", data);
  const std::string otherSha512 = Sri("sha512", "other"), otherSha1 = Sri("sha1", "other");
  using O = IntegrityCheck::Outcome;
  struct {
    std::string sri;
    O want;
    std::string pin;  // the hash a verdict may be kept under, "" for none
  } cases[] = {
      {sha512, O::kMatch, sha512},
      {sha1, O::kMatch, ""},  // too weak to stand for the tarball
      {otherSha512 + " " + sha512, O::kMatch, ""},  // any hash of the algorithm may match
      {sha1 + " " + otherSha512, O::kMismatch, otherSha512},  // a matching weaker hash does not save a strong mismatch
      {sha1 + " " + Sri("sha256", data), O::kMatch, Sri("sha256", data)},
      {otherSha1, O::kMismatch, ""},
      {sha512 + "?opt", O::kMatch, sha512},
      {"md5-abc", O::kUnusable, ""},
      {"", O::kUnusable, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckIntegrity(c.sri, data).outcome, c.want) << c.sri;
    EXPECT_EQ(PinnedHash(c.sri), c.pin) << c.sri;
  }
  const IntegrityCheck bad = CheckIntegrity(otherSha512, data);
  EXPECT_EQ(bad.expected, otherSha512);
  EXPECT_EQ(bad.actual, sha512);
}

TEST(Compare, PairsReleasesByName) {
  const auto pkg = [](std::string name, std::string version, Source source = Source::kRegistry) {
    Package p;
    p.name = std::move(name);
    if (source == Source::kRegistry) {
      p.version = std::move(version);
    } else {
      p.origin = std::move(version);
    }
    p.source = source;
    return p;
  };
  const std::vector<Package> before = {pkg("same", "1.0.0"), pkg("up", "1.0.0"), pkg("gone", "1.0.0"),
                                       pkg("two", "1.0.0"), pkg("two", "2.0.0"), pkg("g", "github:o/g#a", Source::kGit),
                                       pkg("app", "packages/app", Source::kWorkspace)};
  const std::vector<Package> after = {pkg("same", "1.0.0"), pkg("up", "1.1.0"), pkg("new", "0.1.0"),
                                      pkg("two", "2.0.0"), pkg("two", "3.0.0"), pkg("two", "4.0.0"),
                                      pkg("g", "github:o/g#b", Source::kGit)};
  std::vector<std::string> got;
  for (const Change& c : Compare(before, after)) {
    static const char* kKinds[] = {"+", "-", "~"};
    const Package& p = c.kind == Change::Kind::kRemoved ? c.before : c.after;
    std::string s = std::string(kKinds[static_cast<int>(c.kind)]) + p.name + " ";
    if (c.kind != Change::Kind::kAdded) s += (c.before.version.empty() ? c.before.origin : c.before.version);
    s += ">";
    if (c.kind != Change::Kind::kRemoved) s += (c.after.version.empty() ? c.after.origin : c.after.version);
    got.push_back(s);
  }
  // The workspace leaving is the project's own affair, not a package's.
  EXPECT_EQ(got, (std::vector<std::string>{"~g github:o/g#a>github:o/g#b", "-gone 1.0.0>", "+new >0.1.0",
                                           "~two 1.0.0>3.0.0", "+two >4.0.0", "~up 1.0.0>1.1.0"}));
}

}  // namespace
}  // namespace quenlatch::lockfile
