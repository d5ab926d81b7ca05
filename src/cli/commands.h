#pragma once

#include <string>
#include <vector>

// The commands of the quenlatch executable. Each takes the arguments after
// its command word and either returns (exit status 0) or ends the process.
namespace quenlatch::cli {

using Args = std::vector<std::string>;

void printUsage();

void runScan(const Args& args);
void runReport(const Args& args);

// Writes "error: <message>\n" to standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);

// Writes text to standard error and exits with status 1.
[[noreturn]] void usage(const std::string& text);

}  // namespace quenlatch::cli
