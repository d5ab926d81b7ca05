/*
 * Holds what audit -lockfile and diff share. Open settles the options with the built-in default
 * first, then the configuration file, then the flags. It also opens the store and loads the
 * allow-list and the known-malicious index. The options point at the store and index the judge
 * owns, so they stay valid only while the judge lives. Show merges lockfile findings with a
 * tarball scan into one verdict. LockfileStatus turns the verdicts into an exit status.
 */
#include "cli/lockfile_judge.h"

#include <unistd.h>

#include <algorithm>

#include "base/defaults.h"
#include "base/io.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/known_check.h"
#include "cli/store_flag.h"
#include "config/config.h"
#include "engine/decision.h"
#include "policy/allow.h"
#include "rules/excerpt.h"
#include "state/state.h"

namespace quenlatch::cli {
namespace {

// One line redrawn in place: done/total, bytes, the package last done
// (whose name is the lockfile's text: escaped, or a control sequence in it
// would reach the terminal).
void drawProgress(const audit::Progress& p) {
  // "\r\033[K" goes back to the start of the line and clears it. Bytes are shown in whole KiB, and
  // the name is cut to 60 bytes before it is escaped.
  std::string line = "\r\033[K" + std::to_string(p.done) + "/" + std::to_string(p.total) + " packages, " +
                     std::to_string(p.bytes / 1024) + " KiB  " + rules::EscapeBytes(p.current.substr(0, 60));
  // When the last package is done, the line is only cleared.
  if (p.done == p.total) line = "\r\033[K";
  io::Stderr(line);
}

}  // namespace

LockfileFlags LockfileFlags::Define(flags::FlagSet& set) {
  LockfileFlags f;
  f.upstream = set.String("upstream", "",
                          "registry to fetch tarballs from (default: the configuration's, else " +
                              std::string(defaults::kUpstream) + ")");
  f.store = StoreFlag::Define(set, StoreFallback::kConfigFile);
  // Default of eight downloads at once.
  f.downloads = set.Int("downloads", 8, "tarballs downloaded at once");
  return f;
}

std::unique_ptr<LockfileJudge> LockfileJudge::Open(const LockfileFlags& flags, const engine::ScanOptions& scan,
                                                   bool manifests) {
  auto j = std::unique_ptr<LockfileJudge>(new LockfileJudge());
  audit::LockfileOptions& o = j->options_;
  o.upstream = defaults::kUpstream;
  o.cacheTTL = defaults::kCacheTTL;
  // A configuration that loads overrides the upstream, when it names one, and the cache lifetime.
  // A flag given at 575 still wins.
  if (Result<config::FileConfig> file = config::Load(state::ConfigPath())) {
    if (!file->proxy.upstream.empty()) o.upstream = file->proxy.upstream;
    o.cacheTTL = file->CacheTTL();
  }
  if (!flags.upstream->empty()) o.upstream = *flags.upstream;
  o.scan = scan;
  o.downloads = *flags.downloads;
  o.manifests = manifests;
  // What diff reads of each release, kept by the hash that pins it.
  o.manifestDir = path::Join(state::Dir(), "manifests");

  // A bad store URL ends the process with its message.
  Result<std::string> url = flags.store.URL();
  if (!url) Fail(url.error().message());
  store::Options local;
  local.reportsDir = state::ReportsDir();
  local.findingsDir = state::FindingsDir();
  local.cacheDir = state::CacheDir();
  // The store keeps verdicts for the same time the tarball cache does.
  local.cacheTTL = o.cacheTTL;
  j->store_ = OpenStoreOrFail(*url, std::move(local));
  // A non-owning pointer; the judge keeps the store alive.
  o.store = j->store_.get();

  policy::AllowConfig allow = policy::LoadAllow(state::ConfigPath());
  for (const std::string& problem : allow.problems) io::Stderr(problem + "\n");
  // An empty allow-list leaves o.allow unset.
  if (!allow.list.empty()) o.allow = std::make_shared<const policy::AllowList>(std::move(allow.list));
  j->known_ = LoadKnownIndex();
  // Points into known_. The judge lives on the heap behind a unique_ptr, so that address does not
  // move.
  if (j->known_) o.known = &*j->known_;
  return j;
}

std::vector<audit::LockedVerdict> LockfileJudge::Judge(const std::vector<lockfile::Package>& packages) const {
  // A copy, so the progress callback is set per call and Judge stays const.
  audit::LockfileOptions o = options_;
  // Progress is drawn only when file descriptor 2 is a terminal.
  if (::isatty(2) == 1) o.progress = drawProgress;
  return audit::JudgePackages(packages, o);
}

void NoteUncheckable(const lockfile::Lockfile& lock, const std::string& name) {
  if (lock.format != lockfile::Format::kYarnBerry) return;
  io::Stderr("note: " + name +
             ": yarn's checksums cover its own re-packed archives, not the registry's tarballs; integrity not "
             "checked\n");
}

format::PackageVerdict Show(const audit::LockedVerdict& v) {
  format::PackageVerdict out;
  out.name = v.package.name;
  out.version = v.package.version;
  // The path uses the origin when there is no version.
  out.path = v.package.name + "@" + (v.package.version.empty() ? v.package.origin : v.package.version);
  out.notChecked = v.notChecked;
  out.allowed = v.allowed;
  // Not judged and no lockfile findings: only notChecked and allowed are set.
  if (!v.scan && v.lockFindings.empty()) return out;
  std::vector<types::Signal> signals = v.lockFindings;
  int64_t risk = 0;
  std::string status(engine::RatingWord(engine::Rating::kSafe));
  // The lockfile findings' worst severity alone sets the first status; with none it stays SAFE.
  for (const types::Signal& s : v.lockFindings) risk = std::max(risk, s.severity);
  if (risk > 0) status = engine::RatingWord(engine::Classify(risk));
  if (v.scan) {
    for (const types::Signal& s : v.scan->signals) signals.push_back(s);
    // The graver of the two statuses wins, and risk takes the larger score. For example, a
    // lockfile WARNING with a BLOCKED scan gives BLOCKED.
    if (format::Gravity(v.scan->status) > format::Gravity(status)) status = v.scan->status;
    risk = std::max(risk, v.scan->score);
  }
  // With no lockfile findings, the scan's own report is used unchanged.
  if (v.scan && v.lockFindings.empty()) {
    out.verdict = {*v.scan->report, {v.scan->findings, v.scan->findingsOmitted}};
  } else {
    // Otherwise a new report is built from the combined signals, with the lockfile findings first.
    out.verdict.report = *report::New(std::move(signals), risk, status);
    if (v.scan) out.verdict.findings = {v.scan->findings, v.scan->findingsOmitted};
  }
  return out;
}

int LockfileStatus(const std::vector<audit::LockedVerdict>& verdicts, const std::string& worst,
                   const std::string& failOn) {
  // -fail-on is checked first, so status 3 takes precedence over 1.
  if (!failOn.empty() && format::Gravity(worst) >= format::Gravity(failOn)) return 3;
  for (const audit::LockedVerdict& v : verdicts) {
    // Any single package that could not be checked gives status 1.
    if (v.unchecked) return 1;
  }
  return 0;
}

}  // namespace quenlatch::cli
