#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "report/report.h"

namespace quenlatch::store {

// The verdicts this process used lately, so that a tarball fetched again and
// again (every CI job installs the same lockfile) costs a shared store one
// round trip a minute rather than one per download. An entry is kept for at
// most the memory lifetime and never past the cache entry's own freshness;
// the oldest go first once the capacity is reached.
class RecentVerdicts {
 public:
  RecentVerdicts(size_t capacity, int64_t lifetimeSeconds) : capacity_(capacity), lifetime_(lifetimeSeconds) {}

  // The report remembered under key, when it was remembered less than the
  // lifetime ago and its cache entry (stored at its timestamp) is fresh.
  std::shared_ptr<const report::Report> Find(const std::string& key, int64_t now) const;

  // Remembers a report whose cache entry was stored at timestamp; expires
  // is when that entry stops being fresh (Unix seconds).
  void Remember(const std::string& key, std::shared_ptr<const report::Report> r, int64_t expires, int64_t now);

 private:
  struct Item {
    std::shared_ptr<const report::Report> report;
    int64_t until = 0;  // Unix seconds; gone from then on
  };
  const size_t capacity_;
  const int64_t lifetime_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
  std::deque<std::string> order_;  // keys, oldest first
};

}  // namespace quenlatch::store
