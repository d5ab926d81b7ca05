#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feed/index.h"
#include "lockfile/lockfile.h"
#include "policy/allow.h"
#include "engine/pipeline.h"
#include "store/store.h"
#include "types/signal.h"

// Judging what a lockfile would install, before anything is installed:
// each registry package's tarball is fetched from the upstream, checked
// against the lockfile's integrity hash and judged as the proxy would judge
// it. Nothing is unpacked to disk beyond the scan's own temporary
// directories, and nothing is run.
namespace quenlatch::audit {

// What a package.json inside a tarball says that a reviewer compares
// between two releases.
struct TarballManifest {
  std::vector<std::pair<std::string, std::string>> installScripts;  // hook, command
  std::vector<std::string> dependencies;  // names, sorted: dependencies and optionalDependencies
};

struct LockedVerdict {
  lockfile::Package package;
  std::string url;  // where the tarball was (or would have been) fetched
  // The judged tarball; nothing when it was not judged.
  std::optional<engine::ScanResult> scan;
  std::optional<TarballManifest> manifest;  // when asked for and the tarball has one
  // Findings about the lockfile itself: a resolved URL away from the
  // registry, an integrity mismatch.
  std::vector<types::Signal> lockFindings;
  // Why the package's contents, as the lockfile pins them, were not judged:
  // a download that failed, a foreign URL, a mismatch, a git or local
  // source. Empty when they were.
  std::string notChecked;
  // Whether that counts against the run: everything but the project's own
  // packages, bundled ones (judged with their parent) and patched ones
  // (whose unpatched release is judged on its own entry).
  bool unchecked = false;
  bool allowed = false;  // the allow-list names it: shown, never failing
};

struct Progress {
  size_t done = 0, total = 0;
  int64_t bytes = 0;
  std::string current;  // name@version last finished
};

struct LockfileOptions {
  std::string upstream;  // the registry's base URL
  engine::ScanOptions scan;
  int64_t downloads = 8;  // tarballs fetched at once
  store::Store* store = nullptr;  // the verdict cache; null or cacheTTL 0: none
  int64_t cacheTTL = 0;
  std::shared_ptr<const policy::AllowList> allow;
  const feed::Index* known = nullptr;
  bool manifests = false;  // read each tarball's package.json
  // Where what a pinned tarball's package.json says is kept, so that a
  // release judged before needs no download to be compared; "" for nowhere.
  std::string manifestDir;
  std::function<void(const Progress&)> progress;  // called from one thread at a time
};

// Judges every package of the list, in its order. Registry packages are
// fetched `downloads` at a time and judged with at most one scan per core
// running.
std::vector<LockedVerdict> JudgePackages(const std::vector<lockfile::Package>& packages,
                                         const LockfileOptions& options);

// The URL a registry package is fetched from: the path of its resolved URL
// on the upstream when the URL names the upstream or the public registry,
// else <upstream>/<name>/-/<basename>-<version>.tgz. Nothing when the
// resolved URL is elsewhere, is not http(s), carries user information in
// its authority or climbs with "." or ".." segments. The scheme, host and
// port are always the upstream's.
std::optional<std::string> TarballURL(const lockfile::Package& p, const std::string& upstream);

// The package.json of a package tarball held in memory.
std::optional<TarballManifest> ReadTarballManifest(std::string_view tarball);

// A manifest as JSON, and back; nothing for text that is not one.
std::string ManifestJSON(const TarballManifest& m);
std::optional<TarballManifest> ParseManifestJSON(std::string_view text);

inline constexpr const char* kForeignHostRule = "LockfileForeignURL";
inline constexpr const char* kIntegrityRule = "LockfileIntegrity";

}  // namespace quenlatch::audit
