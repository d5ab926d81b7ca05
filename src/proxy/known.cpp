#include "proxy/known.h"

#include "base/log.h"
#include "feed/index.h"
#include "proxy/log.h"
#include "proxy/respond.h"
#include "report/store.h"
#include "state/state.h"

namespace quenlatch::proxy {
namespace {

constexpr int64_t kKnownRisk = 100;
constexpr const char* kKnownRule = "KnownMalicious";

}  // namespace

std::optional<std::string> KnownMalicious(const Policy& policy, const policy::PackageRef& pkg) {
  if (!policy.feed) return std::nullopt;
  if (std::optional<std::string> id = policy.feed->Lookup(pkg.name, pkg.version)) return feed::Reason(*id);
  return std::nullopt;
}

void MarkKnownMalicious(ScanResult& result, const std::string& reason) {
  result.signals.insert(result.signals.begin(), types::Signal{kKnownRule, reason, kKnownRisk});
  result.score = kKnownRisk;
  result.status = "BLOCKED";
  result.report = report::New(result.signals, result.score, result.status);
}

void RefuseKnown(const Policy& policy, const policy::PackageRef& pkg, const std::string& logName,
                 const std::string& reason, http::ResponseWriter& w) {
  ScanResult result;
  MarkKnownMalicious(result, reason);
  if (Status err = report::Save(state::ReportsDir(), *result.report)) {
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
