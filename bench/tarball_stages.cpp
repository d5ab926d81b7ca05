// What the proxy spends judging one downloaded tarball, stage by stage,
// over a directory of real package tarballs held in memory: unpacking on
// disk, then the scan of the unpacked tree (the way through a temporary
// directory); unpacking in memory, then the scan of those files (the way
// without one); the cache entry; and compiling the rules, which every
// tarball paid for when each scan built its own pool. The proxy's own options (findings
// located, its default workers). Rounds alternate the two ways; each figure
// is the least over the rounds of the sum over all tarballs, in processor
// time of the whole process and in wall time.
//
//   tarball_stages DIR [ROUNDS]
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/memory_extract.h"
#include "base/fs.h"
#include "base/io.h"
#include "engine/archive_scan.h"
#include "rules/rules.h"
#include "scanner/pool.h"
#include "store/store.h"

namespace {

using namespace quenlatch;

struct Clock {
  double cpu = 0, wall = 0;
  static Clock Now() {
    timespec c{}, w{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c);
    ::clock_gettime(CLOCK_MONOTONIC, &w);
    return {static_cast<double>(c.tv_sec) + static_cast<double>(c.tv_nsec) / 1e9,
            static_cast<double>(w.tv_sec) + static_cast<double>(w.tv_nsec) / 1e9};
  }
  Clock operator-(const Clock& o) const { return {cpu - o.cpu, wall - o.wall}; }
  Clock& operator+=(const Clock& o) {
    cpu += o.cpu;
    wall += o.wall;
    return *this;
  }
};

struct Stage {
  const char* name;
  Clock best{1e9, 1e9};
  Clock round;
  void Add(const Clock& from) { round += Clock::Now() - from; }
  void EndRound() {
    best.cpu = std::min(best.cpu, round.cpu);
    best.wall = std::min(best.wall, round.wall);
    round = {};
  }
};

std::vector<std::string> readTarballs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.ends_with(".tgz")) continue;
    if (auto body = fs::ReadFile(dir + "/" + name)) out.push_back(std::move(*body));
  }
  ::closedir(d);
  return out;
}

const engine::ScanOptions kOptions{.workers = 4, .findings = true};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> tarballs = readTarballs(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<Stage> stages = {{"disk: unpack"},   {"disk: scan"},        {"disk: whole way"},
                               {"memory: unpack"}, {"memory: whole way"}, {"cache entry"},
                               {"rules compiled"}};
  Result<fs::TempDir> state = fs::TempDir::Make("tarball-stages-");
  if (!state) return 1;
  store::Options opts;
  opts.reportsDir = state->path() + "/reports";
  opts.findingsDir = state->path() + "/findings";
  opts.cacheDir = state->path() + "/cache";
  opts.cacheTTL = 3600'000'000'000;
  Result<std::unique_ptr<store::Store>> st = store::Open(opts);
  if (!st) return 1;
  int inMemory = 0;
  for (int round = 0; round < rounds; ++round) {
    inMemory = 0;
    for (size_t i = 0; i < tarballs.size(); ++i) {
      const std::string& tgz = tarballs[i];
      Clock t = Clock::Now();
      {
        Result<fs::TempDir> dir = fs::TempDir::Make("tarball-stages-");
        io::MemoryReader reader(tgz);
        (void)archive::ExtractTarball(reader, dir->path());
        stages[0].Add(t);
        const Clock s = Clock::Now();
        (void)engine::ScanUnpacked(dir->path(), kOptions);
        stages[1].Add(s);
      }  // the directory goes with its content
      stages[2].Add(t);

      t = Clock::Now();
      inMemory += archive::UnpackInMemory(tgz, std::chrono::steady_clock::time_point::max()).has_value();
      stages[3].Add(t);
      // What each tarball paid before the compiled rules were shared.
      t = Clock::Now();
      (void)scanner::NewPool(kOptions.workers, rules::BuiltinRules(), kOptions.findings);
      stages[6].Add(t);

      t = Clock::Now();
      engine::TarballStep failed{};
      Result<engine::ScanResult> r = engine::ScanTarball(tgz, kOptions, &failed);
      stages[4].Add(t);
      if (!r) continue;
      t = Clock::Now();
      store::ScanKey key;
      char digest[65];
      std::snprintf(digest, sizeof digest, "%064zx", static_cast<size_t>(round) * 100000 + i);
      key.digest = digest;
      (void)(*st)->KeepScan(key, *r->report, {r->findings, r->findingsOmitted});
      stages[5].Add(t);
    }
    for (Stage& s : stages) s.EndRound();
  }
  std::printf("%zu tarballs, %d unpacked in memory; least of %d rounds, summed over the tarballs\n",
              tarballs.size(), inMemory, rounds);
  for (const Stage& s : stages) {
    std::printf("  %-20s cpu %8.1f ms  wall %8.1f ms  (%.3f ms wall per tarball)\n", s.name, s.best.cpu * 1e3,
                s.best.wall * 1e3, s.best.wall * 1e3 / static_cast<double>(tarballs.size()));
  }
  std::printf("memory way / disk way: cpu %.2f, wall %.2f\n", stages[4].best.cpu / stages[2].best.cpu,
              stages[4].best.wall / stages[2].best.wall);
  return 0;
}
