/*
 * Runs the scan command: parses and checks flags, scans the named path, marks the result
 * known-malicious when the package directory matches the feed, then shows the verdict and exits
 * with the -fail-on status.
 */
#include "cli/commands.h"
#include "cli/known_check.h"
#include "cli/output.h"
#include "cli/scan_target.h"
#include "engine/known.h"
#include "feed/package_check.h"
#include "flags/flags.h"

namespace quenlatch::cli {
namespace {

// Moves the findings out of r, so r keeps its report and status but no findings.
format::Verdict verdictOf(engine::ScanResult& r) {
  return {*r.report, {std::move(r.findings), r.findingsOmitted}};
}

}  // namespace

void RunScanCommand(const Args& args) {
  flags::FlagSet set("scan");
  const ScanFlags scan = ScanFlags::Define(set);
  const OutputFlags out = OutputFlags::Define(set, true);
  set.Parse(args);
  out.Check(set);
  if (set.Args().empty()) Usage("usage: quenlatch scan <path>\n");
  // Findings are located only when -format is given, since the default output shows the report
  // alone.
  const engine::ScanOptions options = scan.Options(!out.format->empty());
  Result<engine::ScanResult> result = ScanTarget(set.Args()[0], options);
  if (!result) Fail(result.error().message());
  // Without a loaded index the feed check is skipped.
  if (std::optional<feed::Index> index = LoadKnownIndex()) {
    if (std::optional<feed::Hit> hit = feed::CheckPackageDir(set.Args()[0], *index))
      engine::MarkKnownMalicious(*result, feed::Reason(hit->id));
  }

  ShowVerdict(verdictOf(*result), out, true);
  if (int status = out.StatusFor(result->status); status != 0) ExitNow(status);
}

}  // namespace quenlatch::cli
