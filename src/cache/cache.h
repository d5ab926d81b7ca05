#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "report/report.h"

// The scan cache: the report of a tarball's scan, kept for a lifetime under
// the SHA-256 digest of the tarball's bytes, one file per digest.
namespace quenlatch::cache {

// Unix time in whole seconds.
using Clock = std::function<int64_t()>;
int64_t WallClock();

class Cache {
 public:
  Cache(std::string dir, int64_t ttlNanos, Clock clock)
      : dir_(std::move(dir)), ttl_(ttlNanos), now_(std::move(clock)) {}

  // The stored report while it is fresh; anything else is a miss. An
  // expired entry is removed on the way.
  std::shared_ptr<const report::Report> Check(const std::string& digest) const;

  // Stores the report under the digest with the current time. Errors:
  // "cache: ..." when the directory cannot be made, the write's own error
  // unchanged.
  Status Store(const std::string& digest, const report::Report& r) const;

  // Removes every expired entry ("*.json" files that decode).
  void Prune() const;

  bool enabled() const { return ttl_ > 0; }

 private:
  bool expired(int64_t timestamp) const;
  std::string pathOf(const std::string& digest) const { return dir_ + "/" + digest + ".json"; }

  std::string dir_;
  int64_t ttl_;  // nanoseconds; zero or below switches the cache off
  Clock now_;
};

// Opens the cache: creates the directory (whatever the lifetime) and prunes
// expired entries. Never fails.
std::shared_ptr<const Cache> New(const std::string& dir, int64_t ttlNanos, Clock clock = WallClock);

// One cache entry: {"hash": ..., "report": {...}, "timestamp": ...}, the
// content of a cache file and of a shared store's cache value alike.
struct Entry {
  std::string hash;
  std::shared_ptr<report::Report> report;  // null when the entry has none
  int64_t timestamp = 0;
};
std::string EncodeEntry(const std::string& digest, const report::Report& r, int64_t timestamp);
// Nothing when the text is not an entry.
std::optional<Entry> DecodeEntry(std::string_view text);

// Whether an entry stored at timestamp has outlived the lifetime at now
// (both in Unix seconds).
bool Expired(int64_t ttlNanos, int64_t timestamp, int64_t now);

// SHA-256 of the data in lower-case hexadecimal.
std::string Hash(std::string_view data);

}  // namespace quenlatch::cache
