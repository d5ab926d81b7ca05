#pragma once

#include <cstdint>

// What every command falls back to when neither a flag nor the
// configuration file says otherwise. The limits of what one download may
// cost are with extraction (archive/limits.h, archive/extract.h); where
// the state directory and its files lie, with state (state/state.h).
namespace quenlatch::defaults {

// Scan workers; a count below 1 asks for this many.
inline constexpr int64_t kWorkers = 4;
// The detection profile.
inline constexpr const char* kProfile = "standard";
// Where the proxy listens, and where set-up alone points npm.
inline constexpr int64_t kProxyPort = 8080;
// Where the scan API listens.
inline constexpr int64_t kAPIPort = 9090;
// The public registry, which the proxy forwards to.
inline constexpr const char* kUpstream = "https://registry.npmjs.org";
// How long a cached verdict stands, in nanoseconds.
inline constexpr int64_t kCacheTTL = int64_t{24} * 3600 * 1000000000;

}  // namespace quenlatch::defaults
