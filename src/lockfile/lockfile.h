#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The packages a lockfile resolves, whatever wrote it: npm's
// package-lock.json and npm-shrinkwrap.json, pnpm-lock.yaml, and yarn.lock
// in both of yarn's formats.
namespace quenlatch::lockfile {

enum class Format { kNpm, kPnpm, kYarnClassic, kYarnBerry };

// "npm", "pnpm", "yarn 1", "yarn berry".
std::string_view FormatName(Format format);

// Where a package's contents come from, which decides whether they can be
// fetched from a registry and judged.
enum class Source {
  kRegistry,   // a registry tarball: judged
  kGit,        // a git repository: not checked
  kLocal,      // a directory or tarball beside the project (file:, link:, portal:)
  kWorkspace,  // one of the project's own packages
  kBundled,    // shipped inside another package's tarball, judged with it
  kPatched,    // a registry package with a local patch applied
};

struct Package {
  std::string name;     // the package's own name, an alias resolved
  std::string version;  // empty when the lockfile gives none (git, local)
  std::string alias;    // the name it is installed under, when an npm: alias
  std::string resolved;   // the URL the lockfile names; empty when none
  std::string integrity;  // SRI of the tarball; empty when none
  Source source = Source::kRegistry;
  std::string origin;  // git URL, path, or bundling package: what the source says
  bool dev = false;
  bool optional = false;
};

struct Lockfile {
  Format format = Format::kNpm;
  // One entry per name, version and source, in the order first met; a
  // package installed at several places is dev or optional only when it is
  // so at each of them.
  std::vector<Package> packages;
};

// Parses a lockfile. The name (its last path component counts) chooses
// the format: package-lock.json and npm-shrinkwrap.json, pnpm-lock.yaml,
// yarn.lock (whose two formats are told apart by content); any other name
// is tried by content.
Result<Lockfile> Parse(std::string_view name, std::string_view text);

// Reads and parses the file.
Result<Lockfile> Read(const std::string& path);

// The names of the lockfiles a project may hold, in the order one is
// chosen when there are several.
inline constexpr std::string_view kNames[] = {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml",
                                              "yarn.lock"};

// The first of kNames present in dir, as its name; nothing when none is.
std::optional<std::string> FindIn(const std::string& dir);

// Why a package of the source is not fetched, in words ("" for a registry
// package).
std::string NotCheckedReason(const Package& p);

namespace detail {
Result<std::vector<Package>> ParseNpm(std::string_view text);
Result<std::vector<Package>> ParsePnpm(std::string_view text);
Result<std::vector<Package>> ParseYarnClassic(std::string_view text);
Result<std::vector<Package>> ParseYarnBerry(std::string_view text);

// The source a version or URL text names: git in its forms, local paths,
// or the registry.
Source SourceOf(std::string_view specifier);
// "name@rest" split at the '@' that ends the name (a scope's '@' is not it).
std::pair<std::string_view, std::string_view> SplitAt(std::string_view specifier);
}  // namespace detail

}  // namespace quenlatch::lockfile
