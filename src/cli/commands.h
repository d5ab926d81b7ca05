#pragma once

#include <string>
#include <utility>
#include <vector>

// The commands of the quenlatch executable. Each takes the arguments after
// its command word and either returns (exit status 0) or ends the process.
namespace quenlatch::cli {

using Args = std::vector<std::string>;

void printUsage();

void runScan(const Args& args);
void runReport(const Args& args);
void runProxy(const Args& args);
void runAPI(const Args& args);
void runAudit(const Args& args);
void runDiff(const Args& args);
void runFeed(const Args& args);
void runDoctor(const Args& args);
void runVersion(const Args& args);
void runStore(const Args& args);

// The arguments of proxy wrap split at the first "--": flags before it, the
// command after it (empty without one).
std::pair<Args, Args> splitWrap(const Args& args);

// Writes "error: <message>\n" to standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);

// Writes text to standard error and exits with status 1.
[[noreturn]] void usage(const std::string& text);

// Ends the process with the status at once.
[[noreturn]] void exitNow(int status);

}  // namespace quenlatch::cli
