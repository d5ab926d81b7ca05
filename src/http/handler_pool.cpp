#include "http/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenlatch::http::detail {

struct HandlerPool::State {
  std::mutex mu;
  std::condition_variable work;   // a task is waiting, or the pool stops
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  size_t live = 0;
  size_t keep = 0;
  std::chrono::milliseconds idleLimit{0};
  bool stopping = false;

  static void loop(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      if (!s->tasks.empty()) {
        std::function<void()> task = std::move(s->tasks.front());
        s->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // whatever it holds goes before the thread waits
        lock.lock();
        continue;
      }
      if (s->stopping) break;
      ++s->idle;
      const bool woken =
          s->work.wait_for(lock, s->idleLimit, [&] { return !s->tasks.empty() || s->stopping; });
      --s->idle;
      if (!woken && s->live > s->keep) break;
    }
    --s->live;
    s->ended.notify_all();
  }
};

HandlerPool::HandlerPool(size_t keep, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>()) {
  state_->keep = keep;
  state_->idleLimit = idleLimit;
}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->live == 0; });
}

void HandlerPool::Run(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->tasks.size() <= state_->idle) {
    state_->work.notify_one();
    return;
  }
  try {
    std::thread([s = state_] { State::loop(s); }).detach();
    ++state_->live;
  } catch (const std::system_error&) {
    // No thread to be had: a running one takes the task when it is free,
    // and with none running the task runs here rather than never.
    if (state_->live > 0) return;
    std::function<void()> mine = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lock.unlock();
    mine();
  }
}

}  // namespace quenlatch::http::detail
