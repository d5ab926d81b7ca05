/*
 * Looks a package up in the known-malicious feed, taking whichever of the local and shared indexes
 * was updated last. It also turns a scan result into a blocked verdict for a listed package.
 */
#include "engine/known.h"

#include "engine/decision.h"
#include "feed/index.h"

namespace quenlatch::engine {
namespace {

constexpr int64_t kKnownRisk = 100;
constexpr const char* kKnownRule = "KnownMalicious";

}  // namespace

std::optional<std::string> KnownMalicious(const Policy& policy, const policy::PackageRef& pkg) {
  // Either feed may be absent; with neither there is no index, and nothing is reported.
  std::shared_ptr<const feed::Index> index = policy.feed ? policy.feed->Current() : nullptr;
  // A fleet's list and this machine's own: whichever was made last.
  if (policy.sharedFeed && (!index || policy.sharedFeed->updated() > index->updated()))
    index = policy.sharedFeed;
  if (!index) return std::nullopt;
  if (std::optional<std::string> id = index->Lookup(pkg.name, pkg.version)) return feed::Reason(*id);
  return std::nullopt;
}

void MarkKnownMalicious(ScanResult& result, const std::string& reason) {
  // The listed-package signal goes first, and the report is rebuilt from the new signals so that
  // its score and status match the overridden fields.
  result.signals.insert(result.signals.begin(), types::Signal{kKnownRule, reason, kKnownRisk});
  result.score = kKnownRisk;
  result.status = RatingWord(Rating::kBlocked);
  result.report = report::New(result.signals, result.score, result.status);
}

}  // namespace quenlatch::engine
