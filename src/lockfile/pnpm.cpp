// pnpm-lock.yaml, versions 5 to 9. Keys of "packages" name a package and
// its version: "/name/1.0.0_peer@2" (5), "/name@1.0.0(peer@2)" (6),
// "name@1.0.0" (9); a package from elsewhere says its name and version in
// fields of its own and where it came from in its resolution.
#include <cstdlib>
#include <string>

#include "lockfile/lockfile.h"
#include "lockfile/yaml.h"

namespace quenlatch::lockfile::detail {
namespace {

// The name and version a key of "packages" stands for, before the entry's own fields are
// consulted.
struct Key {
  std::string name, version;
};

Key splitKey(std::string_view key, bool slashSeparated) {
  if (key.starts_with('/')) key.remove_prefix(1);
  key = key.substr(0, key.find('('));
  if (slashSeparated) {
    const size_t slash = key.rfind('/');
    // A slash-separated key with no slash left is all name and no version.
    if (slash == std::string_view::npos) return {std::string(key), ""};
    std::string_view version = key.substr(slash + 1);
    version = version.substr(0, version.find('_'));
    return {std::string(key.substr(0, slash)), std::string(version)};
  }
  auto [name, version] = SplitAt(key);
  return {std::string(name), std::string(version)};
}

// Chooses source and origin from the resolution: git gives repo plus "#commit", directory gives
// the local path, a tarball goes by SourceOf, and failing all three the key's version is tried.
// When none applies, p.source is left as it was.
void place(Package& p, const YamlNode& resolution, std::string_view keyVersion) {
  const std::string_view type = resolution.Text("type");
  const std::string_view tarball = resolution.Text("tarball");
  if (type == "git") {
    p.source = Source::kGit;
    p.origin = std::string(resolution.Text("repo"));
    const std::string_view commit = resolution.Text("commit");
    if (!commit.empty()) p.origin += "#" + std::string(commit);
  } else if (type == "directory") {
    p.source = Source::kLocal;
    p.origin = std::string(resolution.Text("directory"));
  } else if (!tarball.empty()) {
    p.source = SourceOf(tarball);
    if (p.source == Source::kRegistry) {
      p.resolved = std::string(tarball);
    } else {
      p.origin = std::string(tarball);
    }
  } else if (SourceOf(keyVersion) != Source::kRegistry) {
    p.source = SourceOf(keyVersion);
    p.origin = std::string(keyVersion);
  }
  // Only packages from the registry keep a version.
  if (p.source != Source::kRegistry) p.version.clear();
}

}  // namespace

// Workspaces from "importers" come first in the output, then one package per "packages" entry.
Result<std::vector<Package>> ParsePnpm(std::string_view text) {
  Result<YamlNode> doc = ParseYaml(text);
  if (!doc) return doc.error();
  if (doc->kind != YamlNode::Kind::kMapping) return Error("not a YAML mapping");
  const std::string_view version = doc->Text("lockfileVersion");
  if (version.empty()) return Error("no lockfileVersion");
  // "5.4" gives 5.4, so slash-separated keys; "6.0" and "9.0" do not. Text strtod cannot read
  // gives 0 and so the slash form.
  const bool slashSeparated = std::strtod(std::string(version).c_str(), nullptr) < 6;
  std::vector<Package> out;
  if (const YamlNode* importers = doc->Find("importers")) {
    for (const auto& [path, importer] : importers->members) {
      // "." is the project itself.
      if (path == ".") continue;
      Package p;
      // "packages/web" gives "web"; a path with no slash makes rfind return npos, and npos + 1
      // wraps to 0, so the whole path.
      p.name = path.substr(path.rfind('/') + 1);
      p.source = Source::kWorkspace;
      p.origin = path;
      out.push_back(std::move(p));
    }
  }
  const YamlNode* packages = doc->Find("packages");
  if (!packages) return out;
  for (const auto& [key, entry] : packages->members) {
    Key k = splitKey(key, slashSeparated);
    Package p;
    // A name or version field on the entry wins over what the key says.
    p.name = entry.Text("name").empty() ? k.name : std::string(entry.Text("name"));
    p.version = entry.Text("version").empty() ? k.version : std::string(entry.Text("version"));
    p.dev = entry.Flag("dev");
    p.optional = entry.Flag("optional");
    // An entry without a resolution keeps the default source and no integrity.
    if (const YamlNode* resolution = entry.Find("resolution")) {
      p.integrity = std::string(resolution->Text("integrity"));
      place(p, *resolution, k.version);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quenlatch::lockfile::detail
