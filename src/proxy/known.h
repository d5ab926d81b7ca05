#pragma once

#include <optional>
#include <string>

#include "http/server.h"
#include "policy/package.h"
#include "proxy/pipeline.h"
#include "proxy/server.h"
#include "store/store.h"

// Packages the known-malicious list names, judged without a download.
namespace quenlatch::proxy {

// The reason to refuse the release, "known malicious package (MAL-...)",
// when the policy's feed lists it.
std::optional<std::string> KnownMalicious(const Policy& policy, const policy::PackageRef& pkg);

// Refuses a listed release before anything is fetched: a report of its own
// is saved, the log line and the ledger say BLOCKED, and the answer is the
// usual 403 with the reason.
void RefuseKnown(const Policy& policy, store::Store& store, const policy::PackageRef& pkg,
                 const std::string& logName, const std::string& reason, http::ResponseWriter& w);

// Turns a scan's result into a refusal for a listed package: a signal of
// its own ahead of the others, risk 100, status BLOCKED and a new report.
void MarkKnownMalicious(ScanResult& result, const std::string& reason);

}  // namespace quenlatch::proxy
