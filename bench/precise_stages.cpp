// Throughput of the precise profile's stages on files held in memory, so
// that reading does not count: tokenizing alone, then the whole analysis of
// a file into facts. One thread. Files come
// one path per line on standard input; the optional argument is the number
// of rounds each stage runs (3, the best counted; 1 under callgrind).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "precise/facts.h"
#include "precise/lexer.h"
#include "precise/scan.h"
#include "precise/walk.h"

namespace {

// CPU time of this thread: the machine may be shared.
double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The best of a few rounds: on a shared machine the others only add.
int rounds = 3;

template <typename F>
void stage(const char* name, const std::vector<std::string>& texts, size_t bytes, F&& f) {
  double s = 1e9;
  size_t items = 0;
  for (int round = 0; round < rounds; ++round) {
    double start = cpuSeconds();
    items = 0;
    for (const std::string& t : texts) items += f(t);
    s = std::min(s, cpuSeconds() - start);
  }
  std::printf("%-10s %8.1f MB/s  %6.2f s CPU %zu items\n", name, static_cast<double>(bytes) / 1e6 / s, s,
              items);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::string text;
    if (!quenlatch::precise::ReadCapped(line, quenlatch::precise::kMaxFileBytes, text)) continue;
    bytes += text.size();
    texts.push_back(std::move(text));
  }
  std::printf("%zu files, %.1f MB\n", texts.size(), static_cast<double>(bytes) / 1e6);
  quenlatch::precise::TokenList list;
  stage("tokenize", texts, bytes, [&](const std::string& t) {
    quenlatch::precise::Tokenize(t, list);
    return list.tokens.size();
  });
  stage("analyze", texts, bytes,
        [](const std::string& t) { return quenlatch::precise::AnalyzeScript(t).evidence.size(); });
}
