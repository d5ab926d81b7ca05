// What locating findings adds to matching, on files held in memory so
// that reading does not count: the one-pass matcher alone, then the pass
// that also locates (with a scan's finding budget), then the whole
// conclusion of a scan from those results. One thread, CPU time, the best
// of three rounds.
//
//   locate_stages ROOT [ROUNDS [match]]
//
// With ROUNDS, only the locating pass runs, that many times, to be
// profiled; with "match" too, the matcher's pass alone, to compare.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline.h"
#include "rules/locate.h"
#include "rules/matcher.h"
#include "rules/rules.h"
#include "scanner/traversal.h"

namespace {

using namespace quenlatch;

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename F>
double best(F&& f) {
  double s = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = cpuSeconds();
    f();
    s = std::min(s, cpuSeconds() - start);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "match")) {
    std::fprintf(stderr, "usage: locate_stages ROOT [ROUNDS [match]]\n");
    return 2;
  }
  const std::string root = argv[1];
  std::vector<std::string> paths = scanner::Walk(root), texts;
  size_t bytes = 0;
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    bytes += texts.back().size();
  }
  const types::RuleList rules = rules::BuiltinRules();
  const rules::Matcher matcher(rules);
  const rules::Locator locator(rules);

  if (argc == 4) {
    for (int round = std::atoi(argv[2]); round > 0; --round) {
      for (const std::string& t : texts) matcher.Match(t);
    }
    return 0;
  }
  if (argc == 3) {
    for (int round = std::atoi(argv[2]); round > 0; --round) {
      rules::FindingBudget budget(rules);
      for (size_t i = 0; i < texts.size(); ++i) {
        const rules::FileBudget file{budget, paths[i]};
        locator.MatchAndLocate(matcher, texts[i], &file);
      }
    }
    return 0;
  }
  size_t flagged = 0;
  const double match = best([&] {
    flagged = 0;
    for (const std::string& t : texts) flagged += matcher.Match(t).empty() ? 0 : 1;
  });
  std::vector<scanner::Result> results;
  const double locate = best([&] {
    results.clear();
    rules::FindingBudget budget(rules);
    for (size_t i = 0; i < texts.size(); ++i) {
      const rules::FileBudget file{budget, paths[i]};
      rules::Locator::Judged j = locator.MatchAndLocate(matcher, texts[i], &file);
      if (j.signals.empty()) continue;
      results.push_back({paths[i], std::move(j.signals), std::move(j.located.findings), j.located.omitted});
    }
  });
  size_t kept = 0;
  int64_t omitted = 0;
  const double conclude = best([&] {
    engine::ScanResult r = engine::Conclude(root, results);
    kept = r.findings.size();
    omitted = r.findingsOmitted;
  });
  std::printf("%zu files, %.1f MB, %zu flagged\n", texts.size(), static_cast<double>(bytes) / 1e6, flagged);
  std::printf("match             %6.3f s CPU\n", match);
  std::printf("match and locate  %6.3f s CPU  (+%.3f s)\n", locate, locate - match);
  std::printf("conclude          %6.3f s CPU  (%zu findings kept, %lld left out)\n", conclude, kept,
              static_cast<long long>(omitted));
  std::printf("ratio (locate + conclude) / match  %.3f\n", (locate + conclude) / match);
}
