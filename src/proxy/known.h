#pragma once

#include <optional>
#include <string>

#include "engine/known.h"
#include "http/server.h"
#include "policy/package.h"
#include "proxy/server.h"
#include "store/store.h"

// Packages the known-malicious list names, refused without a download.
namespace quenlatch::proxy {

// Refuses a listed release before anything is fetched: a report of its own
// is saved, the log line and the ledger say BLOCKED, and the answer is the
// usual 403 with the reason. Returns the report's id.
std::string RefuseKnown(const Policy& policy, store::Store& store, const policy::PackageRef& pkg,
                 const std::string& logName, const std::string& reason, http::ResponseWriter& w);

}  // namespace quenlatch::proxy
