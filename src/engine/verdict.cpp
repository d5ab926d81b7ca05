/*
 * Turns a scan result into the install guard's decision and records it. Blocking comes from a
 * known-malicious reason, the threshold or the status, and the allow-list can override a refusal.
 * The ledger counts every check and notes each blocked one.
 */
#include "engine/verdict.h"

#include "engine/decision.h"
#include "policy/allow.h"
#include "policy/ledger.h"

namespace quenlatch::engine {

std::string RefusalReason(const ScanResult& result) {
  if (result.report && !result.report->summary.empty()) return result.report->summary;
  return "blocked by security policy";
}

Verdict Judge(int64_t threshold, const Policy& policy, const policy::PackageRef& pkg,
              const ScanResult& result, bool fromCache, const std::optional<std::string>& known) {
  // With threshold 40, a score of 40 blocks whatever the status says. With threshold 0, only a
  // status that parses as blocked does.
  const bool blocked =
      known.has_value() || (threshold > 0 ? result.score >= threshold : ParseRating(result.status) == Rating::kBlocked);
  const bool allowed = policy.allow && policy.allow->Allows(pkg.name, pkg.version);
  Verdict v;
  v.refuse = blocked && !allowed;
  v.word = allowed ? "ALLOWED" : blocked ? RatingWord(Rating::kBlocked) : result.status;
  if (policy.ledger) {
    policy.ledger->Checked(fromCache);
    if (blocked) {
      policy.ledger->Note({pkg.String(), v.word, result.score, known.value_or(RefusalReason(result)),
                           result.report ? result.report->id : ""});
    }
  }
  return v;
}

}  // namespace quenlatch::engine
