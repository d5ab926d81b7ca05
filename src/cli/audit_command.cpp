/*
 * Implements the audit command, which judges either the packages installed under a project
 * directory or what a lockfile resolves. It then prints the verdicts worst first and sets the exit
 * status. Installed packages are scanned and marked against the known-package index. Lockfile
 * entries are judged by a LockfileJudge without installing anything. Both paths produce
 * format::PackageVerdict lists that share one output and exit path.
 */
#include <sys/stat.h>

#include <cerrno>

#include "audit/audit.h"
#include "cli/commands.h"
#include "cli/known_check.h"
#include "cli/lockfile_judge.h"
#include "cli/output.h"
#include "flags/flags.h"
#include "format/audit.h"
#include "lockfile/lockfile.h"

namespace quenlatch::cli {
namespace {

// A directory with packages installed in it, or the end of the process:
// auditing nothing must not pass for a clean tree.
void checkProject(const std::string& dir) {
  struct stat st {};
  // A missing or unreadable directory ends with the errno text, as in "audit x: No such file or
  // directory".
  if (::stat(dir.c_str(), &st) != 0) Fail(Error::FromErrno(errno, "audit", dir).message());
  if (!S_ISDIR(st.st_mode)) Fail("audit " + dir + ": not a directory");
  const std::string modules = dir + "/node_modules";
  // A directory without node_modules is refused: it would scan nothing and look clean.
  if (::stat(modules.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("audit " + dir + ": no node_modules directory; install the packages first");
  }
}

std::vector<format::PackageVerdict> verdicts(std::vector<audit::PackageScan> scans) {
  // Loaded once and shared by every package; it may be absent.
  const std::optional<feed::Index> known = LoadKnownIndex();
  std::vector<format::PackageVerdict> out;
  out.reserve(scans.size());
  for (audit::PackageScan& s : scans) {
    // Marking runs before the scan's fields are moved out below, so it sees the whole scan.
    MarkIfListed(known, s.package.name, s.package.version, s.scan);
    // scans is taken by value, so its names, paths and findings can be moved into the verdicts.
    out.push_back({std::move(s.package.name),
                   std::move(s.package.version),
                   std::move(s.package.path),
                   {*s.scan.report, {std::move(s.scan.findings), s.scan.findingsOmitted}},
                   {},
                   false});
  }
  format::SortWorstFirst(out);
  return out;
}

// What the lockfile resolves, judged before anything is installed.
std::vector<format::PackageVerdict> lockedVerdicts(const std::string& path, const LockfileFlags& flags,
                                                   const engine::ScanOptions& options, int& unchecked) {
  Result<lockfile::Lockfile> lock = lockfile::Read(path);
  if (!lock) Fail(lock.error().message());
  NoteUncheckable(*lock, path);
  const std::vector<audit::LockedVerdict> judged =
      LockfileJudge::Open(flags, options, false)->Judge(lock->packages);
  std::vector<format::PackageVerdict> out;
  out.reserve(judged.size());
  for (const audit::LockedVerdict& v : judged) out.push_back(Show(v));
  format::SortWorstFirst(out);
  // The count of packages that could not be judged. RunAuditCommand uses it as the exit status
  // when no verdict already set one.
  unchecked = LockfileStatus(judged, "", "");
  return out;
}

}  // namespace

void RunAuditCommand(const Args& args) {
  flags::FlagSet set("audit");
  const ScanFlags scan = ScanFlags::Define(set);
  const OutputFlags out = OutputFlags::Define(set, true);
  std::string* lockPath = set.String(
      "lockfile", "", "judge what this lockfile resolves, fetched from the registry, instead of installed packages");
  const LockfileFlags lockFlags = LockfileFlags::Define(set);
  set.Parse(args);
  out.Check(set);
  const std::string& fmt = *out.format;
  // Machine-readable formats pass true to Options; text output passes false.
  const engine::ScanOptions options = scan.Options(fmt == "json" || fmt == "sarif");
  int unchecked = 0;
  std::vector<format::PackageVerdict> packages;
  // With -lockfile set, any directory argument is ignored.
  if (!lockPath->empty()) {
    packages = lockedVerdicts(*lockPath, lockFlags, options, unchecked);
  } else {
    // Without an argument the current directory is audited.
    const std::string dir = set.Args().empty() ? "." : set.Args()[0];
    checkProject(dir);
    packages = verdicts(audit::ScanPackages(audit::FindInstalled(dir), options));
  }

  const std::string file = *out.output;
  if (fmt == "json" || fmt == "sarif") {
    // JSON and SARIF carry no color, so the same text goes to stdout and to the file.
    const std::string text =
        (fmt == "json" ? format::AuditJSON(packages) : format::AuditSarif(packages)) + "\n";
    Emit(text, file, text);
  } else {
    // Text is rendered twice, because stdout and the output file each decide on color for
    // themselves.
    Emit(format::AuditText(packages, out.ColorStdout()), file, format::AuditText(packages, out.ColorFile()));
  }
  // A failing verdict decides the status first; the unchecked count becomes the status only when
  // the verdicts alone would pass.
  if (int status = out.StatusFor(format::WorstVerdict(packages)); status != 0) ExitNow(status);
  // Some package could not be judged: a pass would overstate what is known.
  if (unchecked != 0) ExitNow(unchecked);
}

}  // namespace quenlatch::cli
