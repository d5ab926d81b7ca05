#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rules/matcher.h"
#include "types/rule.h"
#include "types/signal.h"

namespace quenlatch::scanner {

// What one file produced: its signals in rule order, never empty.
struct Result {
  std::string path;
  std::vector<types::Signal> signals;
};

// A pool of workers that applies rules to files. It lives for one scan.
class Pool {
 public:
  Pool(int64_t workers, types::RuleList rules);

  // Reads each file once and applies every rule to it. Files that cannot
  // be read, or that turn out not to be regular files of at most
  // kMaxFileSize bytes when opened, are skipped silently. Results come in
  // no fixed order.
  std::vector<Result> Run(const std::vector<std::string>& files) const;

  int64_t workers() const { return workers_; }

 private:
  int64_t workers_;
  rules::Matcher matcher_;
};

// A worker count below 1 means 4.
std::unique_ptr<Pool> NewPool(int64_t workers, types::RuleList rules);

}  // namespace quenlatch::scanner
