#include "proxy/known.h"

#include "base/log.h"
#include "proxy/log.h"
#include "proxy/respond.h"

namespace quenlatch::proxy {

std::string RefuseKnown(const Policy& policy, store::Store& store, const policy::PackageRef& pkg,
                 const std::string& logName, const std::string& reason, http::ResponseWriter& w) {
  engine::ScanResult result;
  engine::MarkKnownMalicious(result, reason);
  // A shared store that is down has logged its outage once already.
  if (Status err = store.SaveReport(*result.report); err && !store::IsUnavailable(*err)) {
    log::Line("proxy: save report: " + err->message());
  }
  LogIntercept(logName, "BLOCKED", result.score, static_cast<int64_t>(result.signals.size()), result.report->id);
  if (policy.ledger) {
    policy.ledger->Checked(false);
    policy.ledger->Note({pkg.String(), "BLOCKED", result.score, reason, result.report->id});
  }
  writeBlockResponse(w, &result, reason);
  return result.report->id;
}

}  // namespace quenlatch::proxy
