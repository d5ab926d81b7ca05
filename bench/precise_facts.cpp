// Per file of a list (one path per line on standard input): its size, the
// CPU time the precise analysis took, the local modules it locals and
// every evidence found (kind, offset, detail). Shows where the analysis
// spends its time, and two builds' outputs without the time column must
// be identical when a change is meant to keep every fact.
#include <time.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "precise/facts.h"
#include "precise/scan.h"
#include "precise/walk.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::string text;
    if (!quenlatch::precise::ReadCapped(line, quenlatch::precise::kMaxFileBytes, text)) continue;
    double start = cpuSeconds();
    quenlatch::precise::FileFacts facts = quenlatch::precise::AnalyzeScript(text);
    double spent = cpuSeconds() - start;
    // Every evidence whole, so that two builds' outputs can be compared.
    std::string kinds, locals;
    for (const quenlatch::precise::Evidence& e : facts.evidence) {
      if (!kinds.empty()) kinds += '|';
      kinds += std::string(quenlatch::precise::FactName(e.fact)) + '@' + std::to_string(e.offset) + ':' + e.detail;
    }
    for (const std::string& r : facts.localRequires) locals += r + ' ';
    for (char& c : kinds) c = c == '\n' || c == '\t' ? ' ' : c;
    std::printf("%zu\t%.6f\t%s\t%s\t%s\n", text.size(), spent, locals.empty() ? "-" : locals.c_str(),
                kinds.empty() ? "-" : kinds.c_str(), line.c_str());
  }
}
