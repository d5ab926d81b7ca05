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
};

// Worst first: by verdict, then score, then path.
void SortWorstFirst(std::vector<PackageVerdict>& packages);

// The worst verdict of all; SAFE for none.
std::string WorstVerdict(const std::vector<PackageVerdict>& packages);

// A table of name, version, verdict, score and summary, one package a line
// in the given order, then the totals. Ends with a newline.
std::string AuditText(const std::vector<PackageVerdict>& packages, bool color);

// {"verdict", "packages": [{name, version, path, report, findings,
// findings_omitted}], "totals": {packages, blocked, warning, safe}};
// indented, no trailing newline.
std::string AuditJSON(const std::vector<PackageVerdict>& packages);

// One SARIF run over all packages, result URIs relative to the audited
// directory; the run's properties give the worst verdict and each
// package's.
std::string AuditSarif(const std::vector<PackageVerdict>& packages);

}  // namespace quenlatch::format
