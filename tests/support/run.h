#pragma once

#include <string>
#include <vector>

namespace quenlatch::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                    // empty: the test's own
  std::vector<std::string> extraEnv;  // NAME=value entries added to the environment
  bool terminal = false;              // standard output on a pseudo-terminal
  bool terminalStderr = false;        // with terminal: standard error too (its text then comes in out)
  int timeoutSeconds = 60;            // the child is killed after this
  std::string program;                // another program to run instead (searched on PATH)
};

// Runs the built quenlatch binary (or opts.program) with the arguments and
// collects its output; standard input is /dev/null.
RunResult RunQuenlatch(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace quenlatch::testing

namespace quenlatch::testing {

// The built binary running in the background, for commands that serve
// until interrupted. Killed when the object goes, if still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Child();

  // Reads standard error until it holds text; false after the timeout or
  // when the child ended first.
  bool WaitForStderr(const std::string& text, int timeoutSeconds = 30);
  void Signal(int sig);
  // Waits for the end and collects the rest of the output; status -1 on
  // timeout (the child is then killed).
  RunResult Wait(int timeoutSeconds = 30);
  // Standard error as read so far.
  const std::string& Stderr() const { return r_.err; }

 private:
  void pump(int timeoutMs);
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  RunResult r_;
  bool done_ = false;
};

}  // namespace quenlatch::testing
