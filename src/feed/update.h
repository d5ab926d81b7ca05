#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "feed/index.h"

// Building the known-malicious index from OSV's archive of npm advisories.
namespace quenlatch::feed {

// Where OSV publishes every npm advisory as one zip of JSON records.
inline constexpr const char* kDefaultURL = "https://osv-vulnerabilities.storage.googleapis.com/npm/all.zip";
// The largest archive a download may bring.
inline constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;

struct Built {
  Index index;
  int64_t skipped = 0;  // JSON entries that were not valid advisories
};

// Reads every ".json" entry of the archive file; malicious-package
// advisories go into the index, records of other kinds are passed over,
// and entries that fail to decode are counted. A broken archive is an
// error ("read <path>: zip: ...").
Result<Built> BuildIndex(const std::string& archivePath);

// Saves the archive at the URL (HTTP or HTTPS), at most kMaxArchiveBytes,
// to a new file at path. Anything but status 200 is an error.
Status Download(const std::string& url, const std::string& path, std::chrono::milliseconds timeout);

}  // namespace quenlatch::feed
