#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/defaults.h"
#include "base/error.h"
#include "report/report.h"
#include "types/finding.h"
#include "types/signal.h"

// What judges a package. Every front door (the proxy, the API, audit and
// scan) holds one engine, chosen by its name, and asks it; none of them
// tells the profiles apart.
namespace quenlatch::engine {

class Engine;

// The built-in rule catalogue, which judges when nothing else is asked for.
const Engine& Standard();

// The outcome of one scan; score, status and signals are the report's.
// findings is filled only when the scan was asked for them.
struct ScanResult {
  std::vector<types::Signal> signals;
  int64_t score = 0;
  std::string status;
  std::shared_ptr<const report::Report> report;
  std::vector<types::Finding> findings;
  int64_t findingsOmitted = 0;
};

struct ScanOptions {
  int64_t workers = defaults::kWorkers;  // below 1 means defaults::kWorkers
  bool findings = false;  // locate where the rules fired
  const Engine* engine = &Standard();
  // Past this the scan stops and fails with "scan deadline exceeded".
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // When set, gets the seconds spent unpacking a tarball onto disk before
  // its scan; an archive scanned from memory is unpacked as it is scanned,
  // and this stays as it was.
  double* unpackSeconds = nullptr;
};

// One way of judging packages: standard is the built-in rule catalogue;
// precise weighs capabilities in combination and context, and reads a
// package from its manifest down.
class Engine {
 public:
  virtual ~Engine() = default;

  // "standard" or "precise": what -profile and the configuration call it.
  virtual std::string_view Name() const = 0;
  // Changes whenever what the engine decides changes, so that cached
  // verdicts of another engine or an older one never count; "" keys a
  // verdict by the tarball's digest alone.
  virtual std::string_view CacheVersion() const = 0;

  // A directory, or a single file, as it lies. A directory that does not
  // exist or cannot be read scans as empty.
  virtual Result<ScanResult> JudgeDirectory(const std::string& dir, const ScanOptions& options) const = 0;
  // A package archive unpacked in dir; findings are relative to its
  // package root (PackageRoot).
  virtual Result<ScanResult> JudgeUnpacked(const std::string& dir, const ScanOptions& options) const = 0;
  // A package tarball held in memory, judged from there; nothing when it
  // has to be unpacked on disk instead, which then gives the same report.
  virtual std::optional<Result<ScanResult>> JudgeInMemory(std::string_view tarball,
                                                          const ScanOptions& options) const = 0;
  // Installed packages, each on its own (nested node_modules are their
  // own), with one pool of workers for all; in the order of roots.
  virtual std::vector<ScanResult> JudgePackages(const std::vector<std::string>& roots,
                                                const ScanOptions& options) const = 0;
};

// The engine of that name ("standard" or "precise"); null for any other.
const Engine* Find(std::string_view name);

// The scan-cache key of a tarball: its digest, or for an engine with a
// cache version a digest of that version and the tarball's digest, so that
// the verdicts of two engines never mix.
std::string CacheKey(std::string_view tarball, const Engine& engine);

}  // namespace quenlatch::engine
