#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "types/signal.h"

namespace quenlatch::report {

// The report of one scan. A report built by a scan always has a signal
// list (possibly empty); one read back from a file may have none.
struct Report {
  std::string id;
  int64_t risk = 0;
  std::string status;
  std::optional<std::vector<types::Signal>> signals;
  std::string summary;
};

// A report with a fresh random identifier and a summary of the signals.
std::shared_ptr<const Report> New(std::vector<types::Signal> signals, int64_t risk, std::string status);

// "No threats detected", or the message of the first (most severe) signal.
std::string Summarize(const std::vector<types::Signal>& signals);

// A random version-4 UUID in its 36-character lower-case text form.
std::string GenID();

// Writes the report as one JSON object: report_id, risk, status, signals,
// summary.
void Write(json::Writer& w, const Report& r);
// The members alone, for an object that carries more after them.
void WriteMembers(json::Writer& w, const Report& r);
void WriteSignal(json::Writer& w, const types::Signal& s);
// "rule", "message" and "severity": the members a signal and a finding
// both begin with.
void WriteRuleMembers(json::Writer& w, std::string_view rule, std::string_view message, int64_t severity);

// The report indented by two spaces per level, with no trailing newline:
// the form of report files and of what commands print.
std::string JSON(const Report& r);

}  // namespace quenlatch::report
