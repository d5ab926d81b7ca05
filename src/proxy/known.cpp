#include "proxy/known.h"

#include "base/log.h"
#include "feed/index.h"
#include "proxy/log.h"
#include "proxy/respond.h"

namespace quenlatch::proxy {
namespace {

constexpr int64_t kKnownRisk = 100;
constexpr const char* kKnownRule = "KnownMalicious";

}  // namespace

std::optional<std::string> KnownMalicious(const Policy& policy, const policy::PackageRef& pkg) {
  std::shared_ptr<const feed::Index> index = policy.feed ? policy.feed->Current() : nullptr;
  // A fleet's list and this machine's own: whichever was made last.
  if (policy.sharedFeed && (!index || policy.sharedFeed->updated() > index->updated())) index = policy.sharedFeed;
  if (!index) return std::nullopt;
  if (std::optional<std::string> id = index->Lookup(pkg.name, pkg.version)) return feed::Reason(*id);
  return std::nullopt;
}

void MarkKnownMalicious(ScanResult& result, const std::string& reason) {
  result.signals.insert(result.signals.begin(), types::Signal{kKnownRule, reason, kKnownRisk});
  result.score = kKnownRisk;
  result.status = "BLOCKED";
  result.report = report::New(result.signals, result.score, result.status);
}

void RefuseKnown(const Policy& policy, store::Store& store, const policy::PackageRef& pkg,
                 const std::string& logName, const std::string& reason, http::ResponseWriter& w) {
  ScanResult result;
  MarkKnownMalicious(result, reason);
  // A shared store that is down has logged its outage once already.
  if (Status err = store.SaveReport(*result.report); err && !store::IsUnavailable(*err)) {
    log::Line("proxy: save report: " + err->message());
  }
  LogIntercept(logName, "BLOCKED", result.score, static_cast<int64_t>(result.signals.size()));
  if (policy.ledger) {
    policy.ledger->Checked(false);
    policy.ledger->Note({pkg.String(), "BLOCKED", result.score, reason, result.report->id});
  }
  writeBlockResponse(w, &result, reason);
}

}  // namespace quenlatch::proxy
