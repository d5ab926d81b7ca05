/*
 * Picks the default number of concurrent interceptions from cores and physical memory, and admits
 * callers through Gate in arrival order: Enter waits for a place, Leave frees one and wakes the
 * waiters.
 */
#include "archive/limits.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quenlatch::archive {

int64_t DefaultInterceptions() {
  const int64_t cores = std::max<int64_t>(1, std::thread::hardware_concurrency());
  const int64_t pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  // Two bodies at the limit, and room for the rest of the process.
  const int64_t perInterception = 2 * kMaxTarballBytes + (kMaxTarballBytes / 2);
  // With 4096-byte pages, each interception needs 262144000 / 4096 = 64000 pages, so 4194304 pages
  // allow 65. When memory is unknown, the core count is used instead.
  const int64_t byMemory = pages > 0 && pageSize > 0 ? pages / (perInterception / pageSize) : cores;
  return std::max<int64_t>(1, std::min(2 * cores, byMemory));
}

bool Gate::Enter(const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = nextTicket_++;
  waiting_.insert(ticket);
  for (;;) {
    // Only the lowest waiting ticket may pass, which keeps arrival order.
    if (inside_ < limit_ && *waiting_.begin() == ticket) break;
    // The timed wait checks gone() even when nobody notifies.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (gone && gone()) {
      waiting_.erase(ticket);
      cv_.notify_all();  // the next in line may be first now
      return false;
    }
  }
  waiting_.erase(ticket);
  ++inside_;
  cv_.notify_all();
  return true;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  --inside_;
  cv_.notify_all();
}

int64_t Gate::Inside() {
  std::lock_guard lock(mu_);
  return inside_;
}

int64_t Gate::Waiting() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(waiting_.size());
}

}  // namespace quenlatch::archive
