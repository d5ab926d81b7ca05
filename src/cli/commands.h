#pragma once

#include <string>
#include <utility>
#include <vector>

// The commands of the quenlatch executable. Each takes the arguments after
// its command word and either returns (exit status 0) or ends the process.
namespace quenlatch::cli {

using Args = std::vector<std::string>;

void PrintUsage();

void RunScanCommand(const Args& args);
void RunReportCommand(const Args& args);
void RunProxyCommand(const Args& args);
void RunAPICommand(const Args& args);
void RunAuditCommand(const Args& args);
void RunDiffCommand(const Args& args);
void RunFeedCommand(const Args& args);
void RunDoctorCommand(const Args& args);
void RunVersionCommand(const Args& args);
void RunStoreCommand(const Args& args);

// The arguments of proxy wrap split at the first "--": flags before it, the
// command after it (empty without one).
std::pair<Args, Args> SplitWrap(const Args& args);

// Writes "error: <message>\n" to standard error and exits with status 1.
[[noreturn]] void Fail(const std::string& message);

// Writes text to standard error and exits with status 1.
[[noreturn]] void Usage(const std::string& text);

// Ends the process with the status at once.
[[noreturn]] void ExitNow(int status);

}  // namespace quenlatch::cli
