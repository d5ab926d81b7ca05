/*
 * Keeps scan verdicts in an optional on-disk cache and reports and findings as files, handing each
 * report and findings file to the report module. Sharing values between processes is refused with
 * an error, and loading a shared value always finds nothing.
 */
#include "store/file_store.h"

#include "report/store.h"

namespace quenlatch::store {

FileStore::FileStore(std::string reportsDir, const std::string& cacheDir, int64_t cacheTTL, std::string findingsDir)
    : reportsDir_(std::move(reportsDir)),
      findingsDir_(findingsDir.empty() ? reportsDir_ + "/findings" : std::move(findingsDir)) {
  if (!cacheDir.empty()) cache_ = cache::New(cacheDir, cacheTTL);
}

std::shared_ptr<const report::Report> FileStore::CheckScan(const ScanKey& key) {
  if (!cache_) return nullptr;
  return cache_->Check(key.digest);
}

Kept FileStore::KeepScan(const ScanKey& key, const report::Report& r, const report::Findings& f) {
  Kept k;
  // The verdict is cached only when a cache exists and is enabled; otherwise k.cache keeps its
  // default, while the report and findings are saved either way.
  if (cache_ && cache_->enabled()) k.cache = cache_->Store(key.digest, r);
  k.report = SaveReport(r);
  k.findings = SaveFindings(r.id, f);
  return k;
}

Status FileStore::SaveReport(const report::Report& r) { return report::Save(reportsDir_, r); }

Result<report::Report> FileStore::LoadReport(const std::string& id) { return report::Load(reportsDir_, id); }

Status FileStore::SaveFindings(const std::string& id, const report::Findings& f) {
  return report::SaveFindings(findingsDir_, id, f);
}

Result<report::Findings> FileStore::LoadFindings(const std::string& id) {
  return report::LoadFindings(findingsDir_, id);
}

Status FileStore::SaveShared(const std::string& name, const std::string&) {
  return Error("share " + name + ": the file store shares nothing with other processes; name a redis:// store");
}

}  // namespace quenlatch::store
