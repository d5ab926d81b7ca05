#pragma once

#include <ctime>
#include <string>

#include "base/log.h"

// Log lines as one JSON object each, for collectors that read structured
// logs: "time", "level", "msg", the line's facts as keys of their own, and
// "request_id" inside a request.
namespace quenlatch::observe {

// The object of one line, stamped with the time (UTC, milliseconds).
std::string JSONLine(const log::Entry& e, timespec at);

// From now on every log line of the process is a JSON object.
void UseJSONLogs();

// An identifier for a request's lines: unique within the process and
// unlikely to repeat across a fleet's processes.
std::string NewRequestID();

// Accepts "text" and "json"; anything else is an error message.
std::string CheckLogFormat(const std::string& format);

}  // namespace quenlatch::observe
