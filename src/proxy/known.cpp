/*
 * Refuses a release the known-malicious list names, without fetching it. A scan result is marked
 * with the reason and its report saved, then the block is logged and noted in the ledger before
 * the block answer is written.
 */
#include "engine/decision.h"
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
  if (Status err = store.SaveReport(*result.report); !err.ok() && !store::IsUnavailable(err.error())) {
    // Only failures other than an unavailable store are logged, and the refusal goes ahead either
    // way.
    log::Line("proxy: save report: " + err.error().message());
  }
  LogIntercept(logName, engine::RatingWord(engine::Rating::kBlocked), result.score, static_cast<int64_t>(result.signals.size()), result.report->id);
  if (policy.ledger) {
    policy.ledger->Checked(false);
    policy.ledger->Note({pkg.String(), engine::RatingWord(engine::Rating::kBlocked), result.score, reason, result.report->id});
  }
  WriteBlockResponse(w, &result, reason);
  return result.report->id;
}

}  // namespace quenlatch::proxy
