#pragma once

#include <string>

// Where quenlatch keeps its state: the configuration file, saved reports,
// the scan cache and everything else that outlives one run. The directory is
// $QUENLATCH_HOME when that is set and not empty, else ".quenlatch" under the
// working directory. Every path here is read from the environment at the
// call, so a test may change it between calls.
namespace quenlatch::state {

inline constexpr const char* kHomeEnv = "QUENLATCH_HOME";
inline constexpr const char* kDefaultDir = ".quenlatch";

std::string Dir();

std::string ConfigPath();    // config.json
std::string ReportsDir();    // reports/
std::string CacheDir();      // cache/: the proxy's verdicts
std::string FindingsDir();   // findings/
std::string FeedDir();       // feed/: the known-malicious index
std::string NpmSavedPath();  // npm-saved.json: the npm values set-up replaced
std::string ClientsDir();    // clients/: caches and settings of wrapped clients

}  // namespace quenlatch::state
