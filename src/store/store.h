#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "report/findings.h"
#include "report/report.h"

// Where scan verdicts and reports are kept: the local directories (the
// default), or a Redis server shared by every proxy and API process of a
// fleet.
namespace quenlatch::store {

// What a cached verdict is filed under. Scans made with another profile
// keep their own entries; the empty profile is the default one.
struct ScanKey {
  std::string digest;  // SHA-256 of the tarball, lower-case hexadecimal
  std::string profile;
};

// The outcome of keeping a fresh scan: the cache entry's, the report's and
// its findings'.
struct Kept {
  Status cache;
  Status report;
  Status findings;
};

class Store {
 public:
  virtual ~Store() = default;

  // The cached report while it is fresh; every failure is a miss.
  virtual std::shared_ptr<const report::Report> CheckScan(const ScanKey& key) = 0;
  // Keeps a fresh scan: the cache entry (when caching is on), the report
  // and the places its rules fired.
  virtual Kept KeepScan(const ScanKey& key, const report::Report& r, const report::Findings& f) = 0;

  virtual Status SaveReport(const report::Report& r) = 0;
  virtual Result<report::Report> LoadReport(const std::string& id) = 0;

  // A report's findings, kept under the report's id.
  virtual Status SaveFindings(const std::string& id, const report::Findings& f) = 0;
  virtual Result<report::Findings> LoadFindings(const std::string& id) = 0;

  // Values every process of a fleet reads, under a name ("allow"): an
  // absent value is nothing. The file store shares nothing: a process's
  // own files are its whole truth, so it loads nothing and refuses to save.
  virtual Result<std::optional<std::string>> LoadShared(const std::string& name) = 0;
  virtual Status SaveShared(const std::string& name, const std::string& text) = 0;
  // The same for a value the fleet can learn again: the store forgets it
  // after ttl, which bounds what such values take.
  virtual Status SaveSharedFor(const std::string& name, const std::string& text, std::chrono::milliseconds ttl) = 0;

  // "file", or the server's address without credentials.
  virtual std::string Describe() const = 0;
  // "ok" for the file store; "up" or "down" for a server, asked now.
  virtual std::string State() = 0;
  // Whether the store answered its last call, without asking it now.
  virtual bool Up() const { return true; }
  // How many times a server went down while this process used it.
  virtual int64_t Outages() const { return 0; }
};

// The settings every kind of store understands.
struct Options {
  std::string url;                         // "", "file" or redis://[user:password@]host[:port][/db]
  std::string reportsDir;                  // file store: where reports go
  std::string findingsDir;                 // file store: where findings go; "" means <reportsDir>/findings
  std::string cacheDir;                    // file store: "" when this process keeps no cache
  int64_t cacheTTL = 0;                    // nanoseconds; 0 or below: no caching
  std::chrono::milliseconds timeout{250};  // Redis: bound of each call
};

// Opens the store the URL names. Only a URL that cannot be used fails; a
// server that does not answer yet is no error (calls miss until it does).
Result<std::unique_ptr<Store>> Open(const Options& opts);

// Whether the error says the store could not be reached: such failures are
// logged once per outage by the store itself, not by every caller.
bool IsUnavailable(const Error& err);

// The file store is the default whenever no URL is given.
bool IsFileURL(const std::string& url);

}  // namespace quenlatch::store
