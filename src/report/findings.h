#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "json/writer.h"
#include "types/finding.h"

// The findings of a report: their JSON form, and files of them kept beside
// saved reports, one per report, named by the report's identifier.
namespace quenlatch::report {

struct Findings {
  std::vector<types::Finding> list;
  int64_t omitted = 0;  // places left out past the limits
};

// "findings": [...] and "findings_omitted": n, as members of an open
// object. Each finding is {rule, message, severity, file, line, column,
// excerpt}.
void WriteFindings(json::Writer& w, const Findings& f);
void WriteFinding(json::Writer& w, const types::Finding& f);

// Decodes those members of an object; absent members leave f as it was.
Status DecodeFindings(const json::Value& object, Findings& f);

// {"report_id": id, "findings": [...], "findings_omitted": n}: the text a
// report's findings are kept as, in a file or a shared store.
std::string FindingsJSON(const std::string& id, const Findings& f);
// Decodes that text.
Result<Findings> ParseFindings(const std::string& text);

// Writes FindingsJSON as <dir>/<id>.json, creating dir. Errors read
// "save findings: ...".
Status SaveFindings(const std::string& dir, const std::string& id, const Findings& f);

// Reads findings saved for the report. Identifiers that could name
// anything but a file directly inside dir are refused. Errors read
// "load findings: ...".
Result<Findings> LoadFindings(const std::string& dir, const std::string& id);

}  // namespace quenlatch::report
