#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// Running other programs: no shell, arguments passed as they are.
namespace quenlatch::process {

// Where the child's standard output and error go; its input is always the
// null device.
enum class Output { kDiscard, kInherit };

// The program's path: a name with a slash as it is; otherwise the first
// executable file of that name in a directory of PATH. Directories that
// are not absolute (an empty element, ".") are passed over, so that a
// program lying in the current directory is never picked up by mistake.
std::optional<std::string> LookPath(const std::string& name);

struct Options {
  Output output = Output::kInherit;
  std::vector<std::string> env;  // NAME=value entries added to (or replacing) ours
  std::string cwd;               // empty: ours
};

// Starts argv[0] with the arguments and returns its process id. A file the
// kernel refuses as not executable (a script without "#!") runs under
// /bin/sh, as a shell would run it. Errors read
// "cannot run <program>: <reason>".
Result<pid_t> Start(const std::vector<std::string>& argv, const Options& opts);

// Waits for the child: its exit status, or -1 when it has none (killed by
// a signal).
int Wait(pid_t pid);

// Start and Wait in one: the exit status, or -1 when there is none (the
// program was not found, did not start, or was killed by a signal).
int Run(const std::vector<std::string>& argv, Output output);

// Runs the program and returns its standard output (its error is
// discarded); a status other than 0 is an error.
Result<std::string> CaptureOutput(const std::vector<std::string>& argv, const Options& opts = {});

// From now on SIGINT, SIGTERM and SIGHUP no longer end this process; they
// are remembered (ReceivedSignal: the last one, 0 for none) and passed on to
// a child run by RunForwardingSignals.
void CatchSignals();
int ReceivedSignal();

// Like Start and Wait, but SIGINT, SIGTERM and SIGHUP arriving meanwhile
// are passed on to the child instead of ending this process (and are still
// caught afterwards, so that clean-up runs to its end).
struct Ended {
  int status = -1;  // exit status, -1 when there is none
  int signal = 0;   // the last of those signals received, 0 for none
};
Result<Ended> RunForwardingSignals(const std::vector<std::string>& argv, const Options& opts);

}  // namespace quenlatch::process
