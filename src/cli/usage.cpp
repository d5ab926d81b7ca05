#include <cstdlib>

#include "base/io.h"
#include "cli/commands.h"

namespace quenlatch::cli {

void printUsage() {
  io::Stderr(
      "usage: quenlatch <command> [flags]\n"
      "commands:\n"
      "  scan <path>   scan a package directory\n"
      "  proxy start   start the proxy server\n"
      "  proxy run     setup + start + teardown on exit\n"
      "  proxy wrap    setup + proxy + npm install + teardown\n"
      "  proxy setup   configure npm to use the proxy\n"
      "  proxy tear    restore npm config to defaults\n"
      "  api start     start the API server\n"
      "  report <id>   fetch a scan report\n");
}

void fail(const std::string& message) {
  io::Stderr("error: " + message + "\n");
  std::exit(1);
}

void usage(const std::string& text) {
  io::Stderr(text);
  std::exit(1);
}

}  // namespace quenlatch::cli
