/*
 * Runs the environment checks in a fixed order, prints each result, and exits 0 only when every
 * check passed, else 1. The npm check records the proxy npm is configured with, and the refusal
 * check tests that proxy unless -proxy names another.
 */
#include <ctime>

#include "base/defaults.h"
#include "base/io.h"
#include "cli/commands.h"
#include "cli/store_flag.h"
#include "config/config.h"
#include "doctor/checks.h"
#include "flags/flags.h"
#include "state/state.h"

namespace quenlatch::cli {
namespace {

// The upstream the proxy commands would use without flags.
std::string configuredUpstream() {
  // The configuration's upstream becomes the -upstream default; without one, the built-in default
  // is used.
  if (Result<config::FileConfig> file = config::Load(state::ConfigPath())) {
    if (!file->proxy.upstream.empty()) return file->proxy.upstream;
  }
  return defaults::kUpstream;
}

}  // namespace

void RunDoctorCommand(const Args& args) {
  flags::FlagSet set("doctor");
  std::string* proxyURL = set.String("proxy", "", "proxy to test (default: the one npm is configured with)");
  std::string* upstream = set.String("upstream", configuredUpstream(), "upstream npm registry URL to check");
  const StoreFlag storeFlag = StoreFlag::Define(set, StoreFallback::kConfigFile);
  set.Parse(args);
  // An unusable "store" is the config check's to report.
  Result<std::string> store = storeFlag.URL();
  // On error an empty URL goes to the trust check.
  const std::string storeURL = store ? *store : std::string();

  std::string npmProxy;
  std::vector<doctor::Check> checks;
  // Fills npmProxy. It must run before CheckRefusal reads it.
  checks.push_back(doctor::CheckNpm(npmProxy));
  checks.push_back(doctor::CheckConfig());
  checks.push_back(doctor::CheckTrust(storeURL));
  checks.push_back(doctor::CheckStateDir());
  checks.push_back(doctor::CheckUpstream(*upstream));
  // Current time in seconds, for judging the feed's age.
  checks.push_back(doctor::CheckFeed(static_cast<int64_t>(std::time(nullptr))));
  checks.push_back(doctor::CheckRefusal(proxyURL->empty() ? npmProxy : *proxyURL));
  bool allWell = true;
  for (const doctor::Check& c : checks) {
    io::Stdout(doctor::Format(c));
    allWell = allWell && c.ok;
  }
  // The process ends here even when every check passed.
  ExitNow(allWell ? 0 : 1);
}

}  // namespace quenlatch::cli
