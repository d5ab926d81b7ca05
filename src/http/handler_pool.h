#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Threads for the handlers that block (a scan, a streamed upload, an
// upstream fetch): a task never waits behind another, since a thread that
// is not idle is never given one; a thread idle for a while ends, so a
// burst of slow requests leaves no crowd of threads behind.
namespace quenlatch::http::detail {

class HandlerPool {
 public:
  // Threads beyond `keep` end after `idleLimit` without a task.
  HandlerPool(size_t keep, std::chrono::milliseconds idleLimit);
  // Waits until every thread has ended; the tasks given must have ended.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs the task on an idle thread, or on a new one.
  void Run(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlatch::http::detail
