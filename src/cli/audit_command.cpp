#include <sys/stat.h>

#include <cerrno>

#include "audit/audit.h"
#include "cli/commands.h"
#include "cli/known_check.h"
#include "cli/output.h"
#include "flags/flags.h"
#include "format/audit.h"

namespace quenlatch::cli {
namespace {

// A directory with packages installed in it, or the end of the process:
// auditing nothing must not pass for a clean tree.
void checkProject(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail(Error::FromErrno(errno, "audit", dir).message());
  if (!S_ISDIR(st.st_mode)) fail("audit " + dir + ": not a directory");
  const std::string modules = dir + "/node_modules";
  if (::stat(modules.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail("audit " + dir + ": no node_modules directory; install the packages first");
  }
}

std::vector<format::PackageVerdict> verdicts(std::vector<audit::PackageScan> scans) {
  const std::optional<feed::Index> known = LoadKnownIndex();
  std::vector<format::PackageVerdict> out;
  out.reserve(scans.size());
  for (audit::PackageScan& s : scans) {
    MarkIfListed(known, s.package.name, s.package.version, s.scan);
    out.push_back({std::move(s.package.name),
                   std::move(s.package.version),
                   std::move(s.package.path),
                   {*s.scan.report, {std::move(s.scan.findings), s.scan.findingsOmitted}}});
  }
  format::SortWorstFirst(out);
  return out;
}

}  // namespace

void runAudit(const Args& args) {
  flags::FlagSet set("audit");
  const ScanFlags scan = ScanFlags::Define(set);
  const OutputFlags out = OutputFlags::Define(set, true);
  set.Parse(args);
  out.Check(set);
  const std::string& fmt = *out.format;
  const engine::ScanOptions options = scan.Options(fmt == "json" || fmt == "sarif");
  const std::string dir = set.Args().empty() ? "." : set.Args()[0];
  checkProject(dir);

  const std::vector<format::PackageVerdict> packages =
      verdicts(audit::ScanPackages(audit::FindInstalled(dir), options));

  const std::string file = *out.output;
  if (fmt == "json" || fmt == "sarif") {
    const std::string text =
        (fmt == "json" ? format::AuditJSON(packages) : format::AuditSarif(packages)) + "\n";
    Emit(text, file, text);
  } else {
    Emit(format::AuditText(packages, out.ColorStdout()), file, format::AuditText(packages, out.ColorFile()));
  }
  if (int status = out.StatusFor(format::WorstVerdict(packages)); status != 0) exitNow(status);
}

}  // namespace quenlatch::cli
