#pragma once

#include <string>

#include "policy/package.h"
#include "proxy/pipeline.h"
#include "proxy/server.h"

namespace quenlatch::proxy {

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

// The package a tarball request path downloads, for the policy: the name of
// the log line when the path has no recognisable release in it.
policy::PackageRef PackageOfRequest(const std::string& path);

// The reason a refusal gives for a result: the report's summary, or the
// fixed text when it has none.
std::string RefusalReason(const ScanResult& result);

}  // namespace quenlatch::proxy
