/*
 * Keeps recent verdicts in a mutex-guarded map with a FIFO of keys for eviction. Expired entries
 * are not erased by Find; they stay until capacity pushes them out.
 */
#include "store/recent.h"

#include <algorithm>

namespace quenlatch::store {

std::shared_ptr<const report::Report> RecentVerdicts::Find(const std::string& key, int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || now >= it->second.until) return nullptr;
  return it->second.report;
}

void RecentVerdicts::Remember(const std::string& key, std::shared_ptr<const report::Report> r, int64_t expires,
                              int64_t now) {
  // Example: expires 1000, now 900 and a 60 s lifetime give until 960; capacity 0, or an entry
  // already stale, stores nothing.
  const int64_t until = std::min(expires, now + lifetime_);
  if (capacity_ == 0 || until <= now) return;
  std::lock_guard lock(mu_);
  auto [it, added] = items_.insert_or_assign(key, Item{std::move(r), until});
  // A replaced key keeps its old place in the order, so refreshing it does not delay its eviction.
  if (!added) return;
  order_.push_back(key);
  while (items_.size() > capacity_) {
    items_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace quenlatch::store
