#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/locate.h"
#include "rules/matcher.h"
#include "types/finding.h"
#include "types/rule.h"
#include "types/signal.h"

namespace quenlatch::scanner {

// What one file produced: its signals in rule order, never empty, and,
// when the pool locates, where they fired (file left empty) and how many
// places were left out.
struct Result {
  std::string path;
  std::vector<types::Signal> signals;
  std::vector<types::Finding> findings;
  int64_t findingsOmitted = 0;
};

// A pool of workers that applies rules to files. It lives for one scan.
class Pool {
 public:
  // With locate, each flagged file is also searched for where its rules
  // fired, while its content is still in memory.
  Pool(int64_t workers, types::RuleList rules, bool locate = false);

  // A pool of its own (workers, deadline) applying the rules of another,
  // whose compiled matcher and locator it shares: compiling them costs
  // more than scanning a small package.
  Pool(int64_t workers, const Pool& like);

  // Reads each file once and applies every rule to it. Files that cannot
  // be read, or that turn out not to be regular files of at most
  // kMaxFileSize bytes when opened, are skipped silently. Results come in
  // no fixed order.
  std::vector<Result> Run(const std::vector<std::string>& files) const;

  // The results of one report: findings past those the report keeps are
  // counted, not made.
  //
  // Walks the tree at root as WalkWithLimit(root, kMaxFileSize) does and
  // reads each file it would list, while the walk goes on: the same
  // results as Run(Walk(root)), with no list of paths in between, in the
  // walk's order. Files are opened relative to their directory, and a
  // regular file is checked and read through one open.
  std::vector<Result> RunTree(const std::string& root) const;

  // RunTree of each root, all read by the same workers at once: the
  // results of each root apart, each in its walk's order, with a finding
  // budget of its own.
  std::vector<std::vector<Result>> RunTrees(const std::vector<std::string>& roots) const;

  // A file already in memory, and the path its results take.
  struct Content {
    std::string path;
    std::string_view data;
  };

  // Applies the rules to each content as RunTree does to the files it
  // reads, all drawing on one finding budget: the same results for the
  // same files, in the order given.
  std::vector<Result> RunContents(const std::vector<Content>& files) const;

  int64_t workers() const { return workers_; }

  // Past the deadline, Run and RunTree stop taking files and directories
  // (a file being read is given up before its findings are located);
  // Expired then tells that their results are incomplete.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool Expired() const { return expired_; }

 private:
  // Applies the rules to one file's content (the path left empty), or
  // nothing when no rule fired. A budget is shared by the files of one
  // report.
  std::optional<Result> judge(std::string_view content, const rules::FileBudget* budget = nullptr) const;
  // Whether the deadline has passed; marks the run expired when it has.
  bool pastDeadline() const;

  int64_t workers_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  mutable std::atomic<bool> expired_{false};
  std::shared_ptr<const rules::Matcher> matcher_;
  types::RuleList rules_;
  std::shared_ptr<const rules::Locator> locator_;  // null when not locating
};

// The workers a pool runs for a requested count: below 1 means
// defaults::kWorkers.
int64_t Workers(int64_t requested);

// A worker count below 1 means defaults::kWorkers.
std::unique_ptr<Pool> NewPool(int64_t workers, types::RuleList rules, bool locate = false);

}  // namespace quenlatch::scanner
