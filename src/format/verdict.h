#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "report/findings.h"
#include "report/report.h"

// The forms a verdict is shown in besides the report alone: the report with
// its findings as JSON, a summary for people, and SARIF for code-scanning
// tools.
namespace quenlatch::format {

// A report and where its rules fired.
struct Verdict {
  report::Report report;
  report::Findings findings;
};

// The report's members as its own JSON form has them, then findings and
// findings_omitted; indented, no trailing newline.
std::string JSON(const Verdict& v);

// The findings as a SARIF log (see Sarif) whose run's properties give the
// verdict, score, summary, report_id and findings_omitted.
std::string VerdictSarif(const Verdict& v);

// The verdict, score and summary on one line, then the findings grouped by
// file, each as "path:line:col: rule: message" with its excerpt indented
// below, then the totals. With colour, ANSI escapes mark the verdict, the
// places and the rules. Ends with a newline.
std::string Text(const Verdict& v, bool color);

// Escape sequences for text output; "" for each when colour is off.
struct Palette {
  explicit Palette(bool on) : on_(on) {}
  std::string Paint(std::string_view escape, std::string_view s) const;
  std::string Status(std::string_view status) const;
  std::string Severity(int64_t severity, std::string_view s) const;
  std::string Bold(std::string_view s) const { return Paint("\033[1m", s); }

 private:
  bool on_;
};

// The words of a verdict in order of gravity: 0 SAFE, 1 WARNING,
// 2 BLOCKED; -1 for anything else.
int Gravity(std::string_view status);

}  // namespace quenlatch::format
