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
  int timeoutSeconds = 60;            // the child is killed after this
};

// Runs the built quenlatch binary with the arguments and collects its
// output; standard input is /dev/null.
RunResult RunQuenlatch(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace quenlatch::testing
