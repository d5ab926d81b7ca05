#pragma once

#include <string>
#include <vector>

#include "format/verdict.h"

// How an audit of installed packages is shown.
namespace quenlatch::format {

struct PackageVerdict {
  std::string name;
  std::string version;
  std::string path;  // relative to the audited directory
  Verdict verdict;   // findings relative to the package's directory
  // Why the package was not judged (its verdict then has no status), or
  // why what it was judged on is not all of it; empty for a plain verdict.
  std::string notChecked;
  bool allowed = false;  // the allow-list names it: shown, but never the worst
};

// Worst first: by verdict, then score, then path.
void SortWorstFirst(std::vector<PackageVerdict>& packages);

// The worst verdict of all but allowed packages; SAFE for none.
std::string WorstVerdict(const std::vector<PackageVerdict>& packages);

// A table of name, version, verdict, score and summary, one package a line
// in the given order, then the totals. Ends with a newline. A package not
// judged shows NOT CHECKED and the reason; an allowed one is marked so.
std::string AuditText(const std::vector<PackageVerdict>& packages, bool color);

// {"verdict", "packages": [{name, version, path, report, findings,
// findings_omitted}], "totals": {packages, blocked, warning, safe}};
// indented, no trailing newline. A package not judged has "not_checked"
// (its reason) instead of a report; one judged in part has both; an allowed
// one has "allowed": true. When any package was not judged, the totals end
// with "not_checked", their number.
std::string AuditJSON(const std::vector<PackageVerdict>& packages);

// One SARIF run over all packages, result URIs relative to the audited
// directory; the run's properties give the worst verdict and each
// package's.
std::string AuditSarif(const std::vector<PackageVerdict>& packages);

}  // namespace quenlatch::format
