#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/redis_url.h"

struct redisContext;

namespace quenlatch::store {

struct RedisReply {
  enum class Kind { kNil, kString, kStatus, kError, kInteger, kOther };
  Kind kind = Kind::kNil;
  std::string text;  // string, status or error text
  int64_t integer = 0;
  std::vector<std::string> elements;  // an array's strings (kOther)
};

using RedisCommand = std::vector<std::string>;

// Connections to one Redis server, shared by every thread of the process.
// Each call is bounded by the timeout, connecting included. After a failed
// call the server counts as down: calls fail at once, without waiting,
// except one probe at a time every retry interval, so that a dead or slow
// server costs a request at most one timeout and is picked up again by
// itself. The change to down and back is logged once each.
class RedisPool {
 public:
  RedisPool(RedisAddress addr, std::chrono::milliseconds timeout,
            std::chrono::milliseconds retryInterval = std::chrono::milliseconds(500));
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Sends the commands as one pipeline and returns their replies in order.
  // A server that cannot be reached, or does not answer in time, gives an
  // error for which IsUnavailable holds.
  Result<std::vector<RedisReply>> Run(const std::vector<RedisCommand>& commands);

  bool up() const { return !down_.load(); }
  // How many times the server went down since the pool was made.
  int64_t outages() const { return outages_.load(std::memory_order_relaxed); }
  const RedisAddress& address() const { return addr_; }

 private:
  using Clock = std::chrono::steady_clock;
  Result<redisContext*> connect(Clock::time_point deadline) const;
  Result<std::vector<RedisReply>> exchange(redisContext* c, const std::vector<RedisCommand>& commands,
                                           Clock::time_point deadline) const;
  redisContext* takeIdle();
  void giveBack(redisContext* c);
  void drain();
  Error failed(const Error& cause);
  void recovered();

  const RedisAddress addr_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds retryInterval_;
  std::mutex mu_;
  std::vector<redisContext*> idle_;
  std::atomic<bool> down_{false};
  std::atomic<int64_t> outages_{0};
  std::atomic<bool> probing_{false};
  std::atomic<int64_t> retryAt_{0};  // steady clock, milliseconds
};

}  // namespace quenlatch::store
