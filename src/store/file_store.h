#pragma once

#include <memory>
#include <string>

#include "cache/cache.h"
#include "store/store.h"

namespace quenlatch::store {

// The local directories: the scan cache's files and one file per report,
// exactly as a single process keeps them.
class FileStore : public Store {
 public:
  // Opens (creates and prunes) the cache when a cache directory is given.
  // Findings go to findingsDir, or to <reportsDir>/findings when it is "".
  FileStore(std::string reportsDir, const std::string& cacheDir, int64_t cacheTTL, std::string findingsDir = "");

  std::shared_ptr<const report::Report> CheckScan(const ScanKey& key) override;
  Kept KeepScan(const ScanKey& key, const report::Report& r, const report::Findings& f) override;
  Status SaveReport(const report::Report& r) override;
  Result<report::Report> LoadReport(const std::string& id) override;
  Status SaveFindings(const std::string& id, const report::Findings& f) override;
  Result<report::Findings> LoadFindings(const std::string& id) override;
  Result<std::optional<std::string>> LoadShared(const std::string&) override {
    return std::optional<std::string>();
  }
  Status SaveShared(const std::string& name, const std::string& text) override;
  Status SaveSharedFor(const std::string& name, const std::string& text, std::chrono::milliseconds) override {
    return SaveShared(name, text);
  }
  std::string Describe() const override { return "file"; }
  std::string State() override { return "ok"; }

 private:
  std::string reportsDir_;
  std::string findingsDir_;
  std::shared_ptr<const cache::Cache> cache_;  // null without a cache directory
};

}  // namespace quenlatch::store
