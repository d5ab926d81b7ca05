// quenlatch: decides whether an npm package is safe to install.

#include <malloc.h>

#include <cstdlib>
#include <string_view>

#include "cli/commands.h"

int main(int argc, char** argv) {
  using namespace quenlatch;
  // Tarball bodies and read buffers are large and short-lived: keep them in
  // their own mappings, returned to the system when freed, rather than let
  // the allocator raise its threshold and keep them in its heaps.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (argc < 2) {
    cli::printUsage();
    return 1;
  }
  const std::string_view command = argv[1];
  const cli::Args args(argv + 2, argv + argc);
  if (command == "scan") {
    cli::runScan(args);
  } else if (command == "proxy") {
    cli::runProxy(args);
  } else if (command == "api") {
    cli::runAPI(args);
  } else if (command == "report") {
    cli::runReport(args);
  } else if (command == "feed") {
    cli::runFeed(args);
  } else if (command == "doctor") {
    cli::runDoctor(args);
  } else if (command == "audit") {
    cli::runAudit(args);
  } else if (command == "diff") {
    cli::runDiff(args);
  } else if (command == "store") {
    cli::runStore(args);
  } else if (command == "version" || command == "--version" || command == "-version") {
    cli::runVersion(args);
  } else {
    cli::printUsage();
    return 1;
  }
  cli::exitNow(0);  // server threads may still be winding down
}
