#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

// What one interception may cost, and how many may run at once.
namespace quenlatch::archive {

// The largest tarball judged, as sent and as decoded.
inline constexpr int64_t kMaxTarballBytes = 104857600;

// The time one tarball's extraction and scan may take together.
inline constexpr std::chrono::seconds kJudgeDeadline{60};

// How many interceptions run at once when the setting leaves it open: each
// may hold a tarball as sent and as decoded, up to the body limit each, and
// keeps a core busy while it scans.
int64_t DefaultInterceptions();

// Lets at most n callers through at once; the others wait their turn, in
// the order they came.
class Gate {
 public:
  explicit Gate(int64_t n) : limit_(n < 1 ? 1 : n) {}

  // Waits for a place. False, with no place taken, when gone() turns true
  // first (the waiting client hung up).
  bool Enter(const std::function<bool()>& gone);
  void Leave();

  // How many are through now, and how many wait.
  int64_t Inside();
  int64_t Waiting();

  // Holds a place for its lifetime.
  class Pass {
   public:
    explicit Pass(Gate& g) : g_(&g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (g_ != nullptr) g_->Leave();
    }

   private:
    Gate* g_;
  };

 private:
  const int64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t inside_ = 0;
  uint64_t nextTicket_ = 0;
  std::set<uint64_t> waiting_;
};

}  // namespace quenlatch::archive
