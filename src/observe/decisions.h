#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "json/writer.h"

// The proxy's recent decisions, for the dashboard: every tarball judged,
// answered from the cache, refused by the known-malicious list or let
// through by the allow-list.
namespace quenlatch::observe {

inline constexpr size_t kRecentDecisions = 10000;

struct Decision {
  int64_t time = 0;  // Unix milliseconds
  std::string package;
  std::string version;
  std::string verdict;  // the log line's decision word: SAFE, WARNING, BLOCKED, ALLOWED
  int64_t score = 0;
  std::string source;  // scan, cache, known, allow
  std::string reason;
  std::string reportID;
  std::string proxy;  // which process decided
};

// One decision as a JSON object: a line of the recent list, and a row of
// the dashboard's page of decisions.
void WriteDecision(json::Writer& out, const Decision& d);
std::string EncodeDecision(const Decision& d);
Result<Decision> DecodeDecision(std::string_view line);

// Where the list is kept: newest first when loaded, at most the last
// kRecentDecisions.
class DecisionStore {
 public:
  virtual ~DecisionStore() = default;
  // Appends encoded decisions, oldest first.
  virtual Status Append(const std::vector<std::string>& lines) = 0;
  // Hands visit the lines newest first, from the skip-th newest on, until
  // it returns false or the list ends; gives how many the list holds. The
  // views live until visit returns.
  virtual Result<size_t> Visit(size_t skip, const std::function<bool(std::string_view)>& visit) = 0;
  // The newest, newest first, at most limit of them.
  Result<std::vector<std::string>> Load(size_t limit);
};

// The list for the store URL: a capped file in the state directory for the
// file store, a capped list in Redis for a fleet's.
Result<std::unique_ptr<DecisionStore>> OpenDecisions(const std::string& storeURL);

// A file of one encoded decision a line, oldest first. Appends take a lock
// on the file, so processes sharing a state directory do not tear lines;
// once it holds a tenth more than the cap it is rewritten with the newest.
std::unique_ptr<DecisionStore> FileDecisions(std::string path, size_t cap = kRecentDecisions);

// Appends decisions in the background: Record only stamps and queues the
// decision, and a thread encodes what has queued and hands it to the store
// at most once a second, so that a download neither waits on the store nor
// pays for the encoding. What is queued when the recorder goes is written
// then.
class Recorder {
 public:
  Recorder(std::shared_ptr<DecisionStore> store, std::string proxyName);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stamps the decision with the time (when unset); this proxy's name is
  // stamped when it is encoded.
  void Record(Decision d);
  // Hands what is queued to the store now (tests, shutdown).
  void Flush();

  const std::shared_ptr<DecisionStore>& store() const { return store_; }

 private:
  void run();

  std::shared_ptr<DecisionStore> store_;
  const std::string proxy_;
  std::mutex mu_;  // only around the queue: never held while encoding or writing
  std::condition_variable wake_;
  std::deque<Decision> queued_;
  bool stopping_ = false;
  std::mutex flushMu_;  // one hand-over at a time, in order
  std::thread thread_;
};

// The process's name in the list: the host name and the port.
std::string ProxyName(int64_t port);

}  // namespace quenlatch::observe
