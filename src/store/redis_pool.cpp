/*
 * Runs pipelined commands against one Redis server through hiredis, keeping up to kMaxIdle idle
 * connections in a mutex-guarded stack. Run takes or opens a connection, sends the whole batch
 * with exchange under one deadline, and returns the connection to the pool only on success. Any
 * failure goes through failed, which drops every idle connection, sets the next retry time and
 * marks the server down. While down, callers fail at once except a single prober per retry
 * interval, whose success calls recovered and reopens the pool to everyone.
 */
#include "store/redis_pool.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include "base/log.h"
#include "store/store.h"

namespace quenlatch::store {
namespace {

// Connections beyond this many are freed in giveBack instead of pooled.
constexpr size_t kMaxIdle = 32;

// Steady clock, so retry times are unaffected by wall-clock changes.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What is left of the budget; at least a millisecond, so that a call at
// the edge still fails by timeout rather than blocking without one.
timeval remaining(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval tv{};
  // Example: 1,500,000 µs left gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

Error contextError(const redisContext* c) {
  // hiredis returns no context at all when it cannot allocate one.
  if (c == nullptr) return Error("cannot allocate a connection");
  std::string why = c->errstr;
  // Both I/O messages are reported as a plain "timed out", so log lines for a slow server read the
  // same.
  if (c->err == REDIS_ERR_IO && (why.find("temporarily unavailable") != std::string::npos ||
                                 why.find("timed out") != std::string::npos)) {
    why = "timed out";
  }
  return Error(why);
}

// Strings, status and error texts are copied by length, so embedded NUL bytes survive; a nil reply
// keeps the default kNil.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      return out;
    case REDIS_REPLY_NIL:
      return out;
    default:
      out.kind = RedisReply::Kind::kOther;
      if (r->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i < r->elements; ++i) {
          const redisReply* e = r->element[i];
          // Non-string array elements are dropped, so positions in elements may not match the
          // server's array.
          if (e->type == REDIS_REPLY_STRING) out.elements.emplace_back(e->str, e->len);
        }
      }
      return out;
  }
  // Only string, status and error replies reach this copy; integer, nil and other kinds returned
  // above.
  out.text.assign(r->str, r->len);
  return out;
}

bool appendCommand(redisContext* c, const RedisCommand& cmd) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : cmd) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // The argv form with explicit lengths sends each argument as raw bytes, with no format-string
  // parsing.
  return redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

}  // namespace

RedisPool::RedisPool(RedisAddress addr, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds retryInterval)
    : addr_(std::move(addr)), timeout_(timeout), retryInterval_(retryInterval) {
  // A server that went away turns the next write into SIGPIPE; it must be
  // an error value instead.
  ::signal(SIGPIPE, SIG_IGN);
}

RedisPool::~RedisPool() { drain(); }

// Connects within what is left of the deadline, then pipelines AUTH (with the user when one is
// given) and SELECT on the same budget; any failure or error reply frees the context before
// returning.
Result<redisContext*> RedisPool::connect(Clock::time_point deadline) const {
  redisContext* c = redisConnectWithTimeout(addr_.host.c_str(), addr_.port, remaining(deadline));
  if (c == nullptr || c->err) {
    Error err = contextError(c);
    if (c != nullptr) redisFree(c);
    return err;
  }
  std::vector<RedisCommand> login;
  if (!addr_.password.empty()) {
    login.push_back(addr_.user.empty() ? RedisCommand{"AUTH", addr_.password}
                                       : RedisCommand{"AUTH", addr_.user, addr_.password});
  }
  if (addr_.db != 0) login.push_back({"SELECT", std::to_string(addr_.db)});
  if (!login.empty()) {
    Result<std::vector<RedisReply>> replies = exchange(c, login, deadline);
    Status err;
    if (!replies) {
      err = replies.error();
    } else {
      for (const RedisReply& r : *replies) {
        // Each error reply overwrites the previous one, so the last one reported wins.
        if (r.kind == RedisReply::Kind::kError) err = Error(r.text);
      }
    }
    if (!err.ok()) {
      redisFree(c);
      return err.error();
    }
  }
  return c;
}

Result<std::vector<RedisReply>> RedisPool::exchange(redisContext* c,
                                                    const std::vector<RedisCommand>& commands,
                                                    Clock::time_point deadline) const {
  // The timeout is reset on every exchange, so a reused connection gets this call's remaining
  // budget rather than the one set when it was opened.
  if (redisSetTimeout(c, remaining(deadline)) != REDIS_OK) return contextError(c);
  for (const RedisCommand& cmd : commands) {
    // Appending only buffers the commands; hiredis writes them out on the first redisGetReply,
    // giving one round trip for the batch.
    if (!appendCommand(c, cmd)) return contextError(c);
  }
  std::vector<RedisReply> replies;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // Returning mid-batch leaves unread replies on the stream; Run therefore frees the connection
    // instead of pooling it.
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return contextError(c);
    replies.push_back(convert(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

Result<std::vector<RedisReply>> RedisPool::Run(const std::vector<RedisCommand>& commands) {
  bool probe = false;
  if (down_.load()) {
    // Down: one probe at a time, once per retry interval; everyone else
    // goes on without the store at once.
    if (nowMillis() < retryAt_.load() || probing_.exchange(true)) {
      // Rejected callers get the same not_connected code that failed attaches, without touching
      // the network.
      return Error("store unavailable", std::make_error_code(std::errc::not_connected));
    }
    probe = true;
  }
  // Clears probing_ on every return path, so a probe that fails or throws does not block later
  // probes.
  struct ProbeDone {
    std::atomic<bool>* probing;
    ~ProbeDone() {
      if (probing != nullptr) probing->store(false);
    }
  } done{probe ? &probing_ : nullptr};

  // One deadline covers connecting, login and both attempts.
  const Clock::time_point deadline = Clock::now() + timeout_;
  redisContext* c = takeIdle();
  const bool reused = c != nullptr;
  // At most two attempts: a pooled connection that fails is freed and one fresh connection is
  // tried; a failure on a fresh connection ends the call at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c == nullptr) {
      Result<redisContext*> fresh = connect(deadline);
      // A failed connect is not retried and marks the server down.
      if (!fresh) return failed(fresh.error());
      c = *fresh;
    }
    Result<std::vector<RedisReply>> replies = exchange(c, commands, deadline);
    if (replies) {
      giveBack(c);
      // Only a probe ends an outage: an exchange begun before it was
      // declared may still have been answered by the server that went away.
      if (probe) recovered();
      return replies;
    }
    redisFree(c);
    c = nullptr;
    // A pooled connection may have died with a restarted server; one fresh
    // connection gets the rest of the budget.
    if (!reused || attempt == 1 || Clock::now() >= deadline) return failed(replies.error());
  }
  return failed(Error("no connection"));
}

// Takes the most recently returned connection first.
redisContext* RedisPool::takeIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.empty()) return nullptr;
  redisContext* c = idle_.back();
  idle_.pop_back();
  return c;
}

void RedisPool::giveBack(redisContext* c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

// The list is swapped out under the lock and the connections freed outside it, so the mutex is not
// held while sockets close.
void RedisPool::drain() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }
  for (redisContext* c : idle) redisFree(c);
}

Error RedisPool::failed(const Error& cause) {
  // Every failure, a failed probe included, pushes the next probe a full retry interval out.
  retryAt_.store(nowMillis() + retryInterval_.count());
  drain();  // connections of a failed server are as good as dead
  // Only the call that flips the state counts the outage and logs it; concurrent failures see
  // down_ already set.
  if (!down_.exchange(true)) {
    outages_.fetch_add(1, std::memory_order_relaxed);
    log::Line("store: " + addr_.Describe() + " unavailable (" + cause.message() +
              "); scanning without the shared store until it answers");
  }
  // The message keeps the cause, while the wrapped error carries the not_connected code that
  // rejected callers also get.
  return Error::WrapAs("store unavailable: " + cause.message(),
                       Error("store unavailable", std::make_error_code(std::errc::not_connected)));
}

void RedisPool::recovered() {
  // Logs only on the transition from down to up.
  if (down_.exchange(false)) log::Line("store: " + addr_.Describe() + " available again");
}

}  // namespace quenlatch::store
