#pragma once

#include <string>

#include "base/error.h"
#include "json/value.h"
#include "report/report.h"

// Reports on disk: one file per report, named by its identifier plus
// ".json", directly inside a reports directory.
namespace quenlatch::report {

// Writes the report's indented JSON (no trailing newline), creating the
// directory and its parents. Errors: "save: ..." for the directory, the
// write's own error unchanged.
Status Save(const std::string& dir, const Report& r);

// Reads a report back. Identifiers that could name anything but a file
// directly inside dir are refused before the disk is touched. Every error
// reads "load: ...".
Result<Report> Load(const std::string& dir, const std::string& id);

// Whether the identifier can only name a plain file directly inside a
// directory (not empty, ".", "..", and without "/", "\\" or ":").
bool ValidID(const std::string& id);

// Decodes a report from a parsed document into r (starting from r's
// current values, as a repeated key would).
Status Decode(const json::Value& v, Report& r);

}  // namespace quenlatch::report
