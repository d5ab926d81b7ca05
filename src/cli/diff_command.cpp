/*
 * Compares two lockfiles, either two named files or the lockfile here against the same file at a
 * git revision, and prints each added, changed or removed package as text, markdown or JSON.
 * describe judges every new release and every release a change replaces in one batch, then reads
 * the verdicts back by walking the changes in the same order. RunDiffCommand walks them a third
 * time to keep only the new releases. All three loops must agree on that order. Publisher and
 * attestation changes between two registry releases are fetched on a small pool of threads.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "audit/gains.h"
#include "audit/trust.h"
#include "base/io.h"
#include "cli/color.h"
#include "cli/commands.h"
#include "cli/lockfile_judge.h"
#include "cli/output.h"
#include "engine/decision.h"
#include "flags/flags.h"
#include "format/diff.h"
#include "lockfile/compare.h"
#include "process/process.h"

namespace quenlatch::cli {
namespace {

constexpr const char* kUsage =
    "usage: quenlatch diff OLD NEW [flags]\n"
    "       quenlatch diff -git REF [flags]   (the lockfile here against the same file at REF)\n";

// A lockfile that does not read ends the process with its error.
lockfile::Lockfile readOrFail(const std::string& path) {
  Result<lockfile::Lockfile> lock = lockfile::Read(path);
  if (!lock) Fail(lock.error().message());
  return std::move(*lock);
}

// The lockfile of the working directory, and the same file at the
// revision.
std::pair<lockfile::Lockfile, lockfile::Lockfile> fromGit(const std::string& ref) {
  // A revision is never an option of git's.
  if (ref.empty() || ref.starts_with('-')) Fail("-git " + ref + ": not a revision");
  // The name is relative to the working directory.
  const std::optional<std::string> name = lockfile::FindIn(".");
  if (!name) Fail("diff -git: no lockfile here (package-lock.json, npm-shrinkwrap.json, pnpm-lock.yaml, yarn.lock)");
  // The "./" makes git resolve the name against the working directory rather than the repository
  // root.
  Result<std::string> old = process::CaptureOutput({"git", "show", ref + ":./" + *name});
  if (!old) Fail("diff -git: git show " + ref + ":./" + *name + ": " + old.error().message());
  Result<lockfile::Lockfile> before = lockfile::Parse(*name, *old);
  if (!before) Fail(*name + " at " + ref + ": " + before.error().message());
  // The first is the lockfile at the revision, the second the one on disk.
  return {std::move(*before), readOrFail(*name)};
}

// Most threads fetching package documents at the same time.
constexpr size_t kDocumentsAtOnce = 8;

// A package without a version is shown by its origin.
std::string releaseOf(const lockfile::Package& p) { return p.version.empty() ? p.origin : p.version; }

// A new publisher or a dropped attestation, where the registry's package
// document tells; asked only between two registry releases.
void trust(const lockfile::Change& c, const std::string& upstream, format::PackageChange& ch) {
  // The trust map is keyed by version. When either version is missing from it, nothing is
  // reported.
  const std::map<std::string, audit::ReleaseTrust> releases = audit::FetchTrust(upstream, c.after.name);
  const auto was = releases.find(c.before.version), is = releases.find(c.after.version);
  if (was == releases.end() || is == releases.end()) return;
  // A publisher change counts only when both publishers are known and they differ.
  if (!was->second.publisher.empty() && !is->second.publisher.empty() && was->second.publisher != is->second.publisher) {
    ch.publisher = is->second.publisher;
    ch.previousPublisher = was->second.publisher;
  }
  // True only when the old release had provenance and the new one has none.
  ch.provenanceDropped = was->second.provenance && !is->second.provenance;
}

// judged is filled with every verdict, in the order of the wanted list built below.
std::vector<format::PackageChange> describe(const std::vector<lockfile::Change>& changes,
                                            const LockfileJudge& judge, const std::string& upstream,
                                            std::vector<audit::LockedVerdict>& judged) {
  // Each new release is judged, and each release it replaces, for what
  // the new one gained over it.
  std::vector<lockfile::Package> wanted;
  // A changed package adds its new release and then its old one. For example, [added A, changed B
  // 1→2, removed C] gives [A, B@2, B@1].
  for (const lockfile::Change& c : changes) {
    if (c.kind != lockfile::Change::Kind::kRemoved) wanted.push_back(c.after);
    if (c.kind == lockfile::Change::Kind::kChanged) wanted.push_back(c.before);
  }
  judged = judge.Judge(wanted);
  std::vector<format::PackageChange> out;
  size_t next = 0;
  for (const lockfile::Change& c : changes) {
    format::PackageChange ch;
    // The cast requires both Kind enums to list their members in the same order.
    ch.kind = static_cast<format::PackageChange::Kind>(c.kind);
    ch.name = c.kind == lockfile::Change::Kind::kRemoved ? c.before.name : c.after.name;
    if (c.kind != lockfile::Change::Kind::kAdded) ch.from = releaseOf(c.before);
    if (c.kind != lockfile::Change::Kind::kRemoved) {
      ch.to = releaseOf(c.after);
      // next consumes the verdicts in the order they were pushed above: the new release, then, for
      // a change, the old one.
      const audit::LockedVerdict& after = judged[next++];
      const audit::LockedVerdict* before = c.kind == lockfile::Change::Kind::kChanged ? &judged[next++] : nullptr;
      ch.verdict = Show(after);
      // For an added package before is null, so everything it has counts as gained.
      audit::Gains g = audit::GainsOf(before, after);
      ch.installScripts = std::move(g.installScripts);
      ch.capabilities = std::move(g.capabilities);
      ch.dependencies = std::move(g.dependencies);
    }
    out.push_back(std::move(ch));
  }
  // Package documents run to megabytes: fetched several at once.
  std::vector<size_t> upgraded;
  // Only registry-to-registry upgrades have package documents to compare.
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].kind == lockfile::Change::Kind::kChanged &&
        changes[i].before.source == lockfile::Source::kRegistry &&
        changes[i].after.source == lockfile::Source::kRegistry)
      upgraded.push_back(i);
  }
  std::atomic<size_t> nextDocument{0};
  std::vector<std::thread> pool;
  // One thread per upgrade, up to eight. With no upgrades no thread starts.
  for (size_t t = 0; t < std::min<size_t>(upgraded.size(), kDocumentsAtOnce); ++t) {
    // fetch_add hands each index to exactly one thread, so each thread writes its own elements of
    // out.
    pool.emplace_back([&] {
      for (size_t i; (i = nextDocument.fetch_add(1)) < upgraded.size();)
        trust(changes[upgraded[i]], upstream, out[upgraded[i]]);
    });
  }
  // The threads capture locals by reference, so they must all finish before returning.
  for (std::thread& t : pool) t.join();
  return out;
}

}  // namespace

void RunDiffCommand(const Args& args) {
  flags::FlagSet set("diff");
  const ScanFlags scan = ScanFlags::Define(set);
  std::string* fmt = set.String("format", "text", "output format: markdown, text or json");
  std::string* color = set.String("color", "auto", "colour text output: auto, always or never");
  std::string* failOn =
      set.String("fail-on", "", "exit with status 3 when a new release's verdict is at least WARNING or BLOCKED");
  std::string* git = set.String("git", "", "compare the lockfile here with the same file at this git revision");
  const LockfileFlags lockFlags = LockfileFlags::Define(set);
  set.Parse(args);
  OutputFlags out{.format = fmt, .color = color, .failOn = failOn};
  if (*fmt != "markdown" && *fmt != "text" && *fmt != "json") Fail("-format " + *fmt + ": want markdown, text or json");
  // A value that does not parse becomes SAFE through value_or, and is rejected like SAFE itself.
  if (!failOn->empty() && engine::ParseRating(*failOn).value_or(engine::Rating::kSafe) == engine::Rating::kSafe)
    Fail("-fail-on " + *failOn + ": want WARNING or BLOCKED");
  if (*color != "auto" && *color != "always" && *color != "never")
    Fail("-color " + *color + ": want auto, always or never");

  std::pair<lockfile::Lockfile, lockfile::Lockfile> locks;
  if (!git->empty()) {
    locks = fromGit(*git);
  } else if (set.Args().size() == 2) {
    // Both files are read before either one is judged.
    locks = {readOrFail(set.Args()[0]), readOrFail(set.Args()[1])};
  } else {
    Usage(kUsage);
  }
  // The note appears only for the newer yarn format, whose file is yarn.lock. That is why git mode
  // names it so.
  NoteUncheckable(locks.second, git->empty() ? set.Args()[1] : "yarn.lock");
  const std::vector<lockfile::Change> changes = lockfile::Compare(locks.first.packages, locks.second.packages);
  std::vector<audit::LockedVerdict> judged;
  // The third argument turns manifests on. A store that cannot be opened ends the process here.
  const std::unique_ptr<LockfileJudge> judge = LockfileJudge::Open(lockFlags, scan.Options(*fmt != "text"), true);
  const std::vector<format::PackageChange> shown = describe(changes, *judge, judge->Upstream(), judged);

  if (*fmt == "json") {
    io::Stdout(format::DiffJSON(shown) + "\n");
  } else if (*fmt == "markdown") {
    io::Stdout(format::DiffMarkdown(shown));
  } else {
    io::Stdout(format::DiffText(shown, out.ColorStdout()));
  }
  // Only the new releases count; those replaced were judged for comparison.
  std::vector<audit::LockedVerdict> fresh;
  // j walks judged as describe filled it: removed changes add nothing, and a changed package's old
  // verdict is skipped. For [added A, changed B, removed C], fresh is [A, B@2].
  for (size_t i = 0, j = 0; i < changes.size(); ++i) {
    if (changes[i].kind == lockfile::Change::Kind::kRemoved) continue;
    fresh.push_back(judged[j++]);
    if (changes[i].kind == lockfile::Change::Kind::kChanged) ++j;
  }
  // A zero status returns normally; 3 (-fail-on met) or 1 (unchecked package) ends the process.
  if (int status = LockfileStatus(fresh, format::WorstChange(shown), *failOn); status != 0) ExitNow(status);
}

}  // namespace quenlatch::cli
