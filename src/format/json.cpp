/*
 * Renders a single verdict in two forms. The JSON form is one indented object with the report's
 * members followed by its findings. The SARIF form is a log whose run properties give the verdict,
 * score, summary, report id and the count of omitted findings.
 */
#include "format/sarif.h"
#include "format/verdict.h"

namespace quenlatch::format {

std::string JSON(const Verdict& v) {
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  report::WriteMembers(w, v.report);
  report::WriteFindings(w, v.findings);
  w.EndObject();
  return w.take();
}

std::string VerdictSarif(const Verdict& v) {
  return Sarif(v.findings.list, [&](json::Writer& w) {
    WriteVerdict(w, v.report.status, v.report.risk);
    w.Key("summary");
    w.String(v.report.summary);
    w.Key("report_id");
    w.String(v.report.id);
    w.Key("findings_omitted");
    w.Int(v.findings.omitted);
  });
}

}  // namespace quenlatch::format
