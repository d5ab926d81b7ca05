/*
 * Renders a verdict for a terminal. Text builds the status line, then the findings grouped into
 * runs of the same file, then the totals. It paints them through a Palette, which wraps each piece
 * in an ANSI escape and a reset only when colour is on. Status picks green, yellow or red by
 * Gravity, the integer of the parsed engine rating. The summary and every field of a finding pass
 * through rules::EscapeBytes before they reach the output.
 */
#include <optional>
#include <string>

#include "engine/decision.h"
#include "format/verdict.h"
#include "rules/excerpt.h"
#include "types/rule.h"

namespace quenlatch::format {
namespace {

// Every count but 1 takes the "s", so 0 gives "0 files" and 1 gives "1 file".
std::string plural(int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

// With colour off the text comes back unchanged; otherwise a reset follows it, so the colour never
// spills into what comes after.
std::string Palette::Paint(std::string_view escape, std::string_view s) const {
  if (!on_) return std::string(s);
  std::string out(escape);
  out.append(s).append("\033[0m");
  return out;
}

std::string Palette::Status(std::string_view status) const {
  // Gravity 0, 1 and 2 take green, yellow and red; a status that parses to no rating is escaped
  // and not painted.
  switch (Gravity(status)) {
    case 0:
      return Paint("\033[32m", status);
    case 1:
      return Paint("\033[33m", status);
    case 2:
      return Paint("\033[31m", status);
    default:
      return rules::EscapeBytes(status);
  }
}

std::string Palette::Severity(int64_t severity, std::string_view s) const {
  // Thresholds are checked from the top: at or above kHigh is red, at or above kMedium yellow,
  // anything lower cyan.
  if (severity >= types::severity::kHigh) return Paint("\033[31m", s);
  if (severity >= types::severity::kMedium) return Paint("\033[33m", s);
  return Paint("\033[36m", s);
}

int Gravity(std::string_view status) {
  // -1 when ParseRating rejects the word; otherwise the rating's underlying integer.
  const std::optional<engine::Rating> r = engine::ParseRating(status);
  return r ? static_cast<int>(*r) : -1;
}

std::string Text(const Verdict& v, bool color) {
  const Palette p(color);
  std::string out = p.Status(v.report.status) + " (Risk: " + std::to_string(v.report.risk) +
                    "): " + rules::EscapeBytes(v.report.summary) + "\n";
  // A new group and file count start whenever a finding's file differs from the previous one's, so
  // grouping relies on one file's findings being adjacent in the list.
  int64_t files = 0;
  // Points into v.findings.list, which outlives the loop, so the previous name is compared without
  // copying it.
  const std::string* lastFile = nullptr;
  for (const types::Finding& f : v.findings.list) {
    if (lastFile == nullptr || *lastFile != f.file) {
      out += "\n";
      ++files;
      lastFile = &f.file;
    }
    // File names are escaped like excerpts: a name holding escape
    // sequences must not drive the terminal.
    const std::string place =
        rules::EscapeBytes(f.file) + ":" + std::to_string(f.line) + ":" + std::to_string(f.column);
    out += p.Bold(place) + ": " + p.Severity(f.severity, rules::EscapeBytes(f.rule)) + ": " +
           rules::EscapeBytes(f.message) + "\n";
    out += "    " + rules::EscapeBytes(f.excerpt) + "\n";  // idempotent; a saved one may be tampered with
  }
  // For example, 3 findings over 2 files give "3 findings in 2 files"; omitted findings are not
  // counted here but added after.
  out +=
      "\n" + plural(static_cast<int64_t>(v.findings.list.size()), "finding") + " in " + plural(files, "file");
  if (v.findings.omitted > 0) out += ", " + std::to_string(v.findings.omitted) + " more not shown";
  return out + "\n";
}

}  // namespace quenlatch::format
