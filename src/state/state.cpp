/*
 * Builds each state path by joining a fixed name onto the state directory, which is read from
 * QUENLATCH_HOME on every call and falls back to kDefaultDir.
 */
#include "state/state.h"

#include <cstdlib>

#include "base/path.h"

namespace quenlatch::state {
namespace {

// A home of "/srv/q/" still gives "/srv/q/config.json", as the tests check.
std::string under(const char* name) { return path::Join(Dir(), name); }

}  // namespace

std::string Dir() {
  const char* home = std::getenv(kHomeEnv);
  // An empty value is treated like an unset one.
  return home != nullptr && *home != '\0' ? std::string(home) : std::string(kDefaultDir);
}

std::string ConfigPath() { return under("config.json"); }
std::string ReportsDir() { return under("reports"); }
std::string CacheDir() { return under("cache"); }
std::string FindingsDir() { return under("findings"); }
std::string FeedDir() { return under("feed"); }
std::string NpmSavedPath() { return under("npm-saved.json"); }
std::string ClientsDir() { return under("clients"); }

}  // namespace quenlatch::state
