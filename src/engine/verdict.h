#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "feed/index.h"
#include "feed/live.h"
#include "policy/allow.h"
#include "policy/ledger.h"
#include "policy/package.h"

namespace quenlatch::engine {

// What the install guard adds to the scan's verdict; every part optional.
struct Policy {
  std::shared_ptr<const policy::AllowList> allow;  // packages never refused
  std::shared_ptr<policy::Ledger> ledger;          // where this run's decisions go
  std::shared_ptr<feed::Live> feed;                // known-malicious releases, refused unfetched
  std::shared_ptr<const feed::Index> sharedFeed;   // a fleet's list, used when newer than feed's
};

// What becomes of a judged tarball once the threshold and the allow-list
// have had their say.
struct Verdict {
  bool refuse = false;
  std::string word;  // the log line's decision word
};

// Refused when the result is blocked (by the threshold when above 0,
// else by its status) and the allow-list does not name the package. An
// allow-listed package is never refused and its word is "ALLOWED". The
// decision is counted in the configured ledger, if any: a refusal, and a
// pass that only the allow-list granted, are noted with their reason. A
// known-malicious reason (for a listed package that the allow-list lets
// through) counts as blocked, with that reason.
Verdict Judge(int64_t threshold, const Policy& policy, const policy::PackageRef& pkg,
              const ScanResult& result, bool fromCache,
              const std::optional<std::string>& known = std::nullopt);

// The reason a refusal gives for a result: the report's summary, or the
// fixed text when it has none.
std::string RefusalReason(const ScanResult& result);

}  // namespace quenlatch::engine
