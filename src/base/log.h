#pragma once

#include <string_view>

// The process-wide logger: every line goes to standard error whole, prefixed
// with the local date and time ("2006/01/02 15:04:05 "), so lines from
// concurrent request threads never interleave. Control characters in a
// message are written escaped ("\n", "\r", "\t", "\x1b"): a line is one
// line whatever a peer put into it.
namespace quenlatch::log {

void Line(std::string_view message);

// Like Line, but with "<prefix>" before the date and time.
void LineWithPrefix(std::string_view prefix, std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace quenlatch::log
