#pragma once

#include <memory>
#include <string>

#include "cache/cache.h"
#include "store/recent.h"
#include "store/redis_pool.h"
#include "store/store.h"

namespace quenlatch::store {

// Verdicts and reports on a Redis server, shared by a fleet of processes.
// Values are the very text of the files the file store writes, one SET
// each, so a reader sees a whole value or none; cache entries carry the
// cache lifetime as their expiry.
class RedisStore : public Store {
 public:
  // Verdicts used in the last recentSeconds are answered from memory (see
  // RecentVerdicts); 0 asks the server every time.
  RedisStore(RedisAddress addr, std::chrono::milliseconds timeout, int64_t cacheTTL,
             cache::Clock clock = cache::WallClock, int64_t recentSeconds = 60);

  std::shared_ptr<const report::Report> CheckScan(const ScanKey& key) override;
  Kept KeepScan(const ScanKey& key, const report::Report& r, const report::Findings& f) override;
  Status SaveReport(const report::Report& r) override;
  Result<report::Report> LoadReport(const std::string& id) override;
  Status SaveFindings(const std::string& id, const report::Findings& f) override;
  Result<report::Findings> LoadFindings(const std::string& id) override;
  Result<std::optional<std::string>> LoadShared(const std::string& name) override;
  Status SaveShared(const std::string& name, const std::string& text) override;
  Status SaveSharedFor(const std::string& name, const std::string& text, std::chrono::milliseconds ttl) override;
  std::string Describe() const override { return pool_.address().Describe(); }
  std::string State() override;
  bool Up() const override { return pool_.up(); }
  int64_t Outages() const override { return pool_.outages(); }

  // The keys values live under.
  static std::string ScanKeyName(const ScanKey& key);
  static std::string ReportKeyName(const std::string& id);
  static std::string FindingsKeyName(const std::string& id);
  static std::string SharedKeyName(const std::string& name);

 private:
  RedisCommand setScan(const ScanKey& key, const report::Report& r, int64_t now) const;
  // The text kept under key, or an error naming what (a report, findings)
  // was not found.
  Result<std::string> get(const std::string& key, const std::string& what, const std::string& id);

  // The first second at which an entry stored at timestamp is stale.
  int64_t staleFrom(int64_t timestamp) const { return timestamp + ttl_ / 1000000000 + 1; }

  RedisPool pool_;
  int64_t ttl_;
  cache::Clock now_;
  RecentVerdicts recent_;
};

}  // namespace quenlatch::store
