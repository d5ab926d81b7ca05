/*
 * Renders the results of auditing installed packages in three forms: an aligned text table, an
 * indented JSON document and a single SARIF log. Each renderer walks the packages in the order it
 * is given, so callers that want the worst first call SortWorstFirst beforehand. The totals come
 * from count, and the overall verdict comes from WorstVerdict. Each renderer recomputes both from
 * the same list, so the three forms report the same numbers. A package whose report status is
 * empty was not judged, and each form shows its notChecked reason in place of a report.
 */
#include "format/audit.h"

#include <algorithm>
#include <array>

#include "engine/decision.h"
#include "format/sarif.h"
#include "rules/excerpt.h"

namespace quenlatch::format {
namespace {

// Per-package tallies. notChecked is counted apart from the gravity buckets, so a package judged
// only in part counts both in its verdict bucket and here.
struct Totals {
  int64_t blocked = 0, warning = 0, safe = 0, notChecked = 0;
};

Totals count(const std::vector<PackageVerdict>& packages) {
  Totals t;
  for (const PackageVerdict& p : packages) {
    if (!p.notChecked.empty()) ++t.notChecked;
    // A gravity other than 2, 1 or 0 lands in no bucket, so blocked, warning and safe need not add
    // up to the package count.
    const int g = Gravity(p.verdict.report.status);
    if (g == 2) ++t.blocked;
    if (g == 1) ++t.warning;
    if (g == 0) ++t.safe;
  }
  return t;
}

// Never truncates: a string already at or past width comes back unchanged.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

void SortWorstFirst(std::vector<PackageVerdict>& packages) {
  // Keys are gravity descending, then risk descending, then path ascending. For example, BLOCKED
  // 10 comes before WARNING 90, and two WARNING 30 packages go by path. A stable sort keeps the
  // input order of packages that tie on all three keys.
  std::stable_sort(packages.begin(), packages.end(), [](const PackageVerdict& a, const PackageVerdict& b) {
    const int ga = Gravity(a.verdict.report.status), gb = Gravity(b.verdict.report.status);
    if (ga != gb) return ga > gb;
    if (a.verdict.report.risk != b.verdict.report.risk) return a.verdict.report.risk > b.verdict.report.risk;
    return a.path < b.path;
  });
}

std::string WorstVerdict(const std::vector<PackageVerdict>& packages) {
  // Starting from the safe word means an empty list, or one where every package is allowed, yields
  // it. Only a strictly higher gravity replaces the current worst, so the first package seen at a
  // level wins.
  std::string worst(engine::RatingWord(engine::Rating::kSafe));
  for (const PackageVerdict& p : packages) {
    if (!p.allowed && Gravity(p.verdict.report.status) > Gravity(worst)) worst = p.verdict.report.status;
  }
  return worst;
}

std::string AuditText(const std::vector<PackageVerdict>& packages, bool color) {
  const Palette p(color);
  using Row = std::array<std::string, 5>;
  // The header is the first row, so its labels count towards the column widths.
  std::vector<Row> rows = {{"NAME", "VERSION", "VERDICT", "SCORE", "SUMMARY"}};
  for (const PackageVerdict& pv : packages) {
    const report::Report& r = pv.verdict.report;
    // An empty status means the package was never judged: it gets no score, and its reason takes
    // the summary column.
    if (r.status.empty()) {
      rows.push_back({rules::EscapeBytes(pv.name), rules::EscapeBytes(pv.version), "NOT CHECKED", "-",
                      rules::EscapeBytes(pv.notChecked)});
      continue;
    }
    std::string summary = r.summary;
    // The reason and the allowed marker can both apply. For example, summary "x", notChecked
    // "partial" and allowed give "allowed: x (partial)".
    if (!pv.notChecked.empty()) summary += " (" + pv.notChecked + ")";
    if (pv.allowed) summary = "allowed: " + summary;
    rows.push_back({rules::EscapeBytes(pv.name), rules::EscapeBytes(pv.version), rules::EscapeBytes(r.status),
                    std::to_string(r.risk), rules::EscapeBytes(summary)});
  }
  // Only the first four columns get widths; the summary comes last and is left unpadded, so lines
  // carry no trailing spaces.
  std::array<size_t, 4> width{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Padding goes after the colour so that escapes do not skew columns.
    const std::string verdict = i == 0 ? row[2] : p.Status(row[2]);
    // The verdict column is padded by the length of the uncoloured text, row[2], so colour escapes
    // add no visible width.
    out += pad(row[0], width[0]) + "  " + pad(row[1], width[1]) + "  " + verdict +
           std::string(width[2] - row[2].size(), ' ') + "  " + pad(row[3], width[3]) + "  " + row[4] + "\n";
  }
  const Totals t = count(packages);
  // Uses "package" for exactly one package. The not-checked clause appears only when at least one
  // package has a reason.
  out += "\n" + std::to_string(packages.size()) + (packages.size() == 1 ? " package: " : " packages: ") +
         std::to_string(t.blocked) + " BLOCKED, " + std::to_string(t.warning) + " WARNING, " +
         std::to_string(t.safe) + " SAFE" +
         (t.notChecked > 0 ? ", " + std::to_string(t.notChecked) + " not checked" : std::string()) + "\n";
  return out;
}

namespace {

// The members that name an installed package, in every structured form.
void writeIdentity(json::Writer& w, const PackageVerdict& p) {
  w.Key("name");
  w.String(p.name);
  w.Key("version");
  w.String(p.version);
  w.Key("path");
  w.String(p.path);
}

}  // namespace

// Writes the overall verdict, then one object per package in the given order, then the totals. A
// report and its findings are written only for a judged package.
std::string AuditJSON(const std::vector<PackageVerdict>& packages) {
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  w.Key("verdict");
  w.String(WorstVerdict(packages));
  w.Key("packages");
  w.BeginArray();
  for (const PackageVerdict& p : packages) {
    w.BeginObject();
    writeIdentity(w, p);
    if (!p.verdict.report.status.empty()) {
      w.Key("report");
      report::Write(w, p.verdict.report);
      report::WriteFindings(w, p.verdict.findings);
    }
    if (!p.notChecked.empty()) {
      w.Key("not_checked");
      w.String(p.notChecked);
    }
    if (p.allowed) {
      w.Key("allowed");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  const Totals t = count(packages);
  w.Key("totals");
  w.BeginObject();
  w.Key("packages");
  w.Int(static_cast<int64_t>(packages.size()));
  w.Key("blocked");
  w.Int(t.blocked);
  w.Key("warning");
  w.Int(t.warning);
  w.Key("safe");
  w.Int(t.safe);
  // The not_checked total appears only when nonzero, so output for fully judged audits has no such
  // member.
  if (t.notChecked > 0) {
    w.Key("not_checked");
    w.Int(t.notChecked);
  }
  w.EndObject();
  w.EndObject();
  return w.take();
}

// Merges every package's findings into one run. Each finding's file is prefixed with its package
// path, so "lib/x.js" in a package at "node_modules/a" becomes "node_modules/a/lib/x.js".
std::string AuditSarif(const std::vector<PackageVerdict>& packages) {
  std::vector<types::Finding> all;
  int64_t omitted = 0;
  for (const PackageVerdict& p : packages) {
    // The loop takes each finding by value, so rewriting file leaves the caller's verdicts
    // untouched.
    for (types::Finding f : p.verdict.findings.list) {
      f.file = p.path + "/" + f.file;
      all.push_back(std::move(f));
    }
    // Omitted counts are summed across packages into one run-level number.
    omitted += p.verdict.findings.omitted;
  }
  return Sarif(all, [&](json::Writer& w) {
    w.Key("verdict");
    w.String(WorstVerdict(packages));
    w.Key("findings_omitted");
    w.Int(omitted);
    w.Key("packages");
    w.BeginArray();
    for (const PackageVerdict& p : packages) {
      w.BeginObject();
      writeIdentity(w, p);
      // A package that was not judged still gets a verdict member; it carries the empty status.
      WriteVerdict(w, p.verdict.report.status, p.verdict.report.risk);
      if (!p.notChecked.empty()) {
        w.Key("not_checked");
        w.String(p.notChecked);
      }
      w.EndObject();
    }
    w.EndArray();
  });
}

}  // namespace quenlatch::format
