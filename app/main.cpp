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
    cli::PrintUsage();
    return 1;
  }
  const std::string_view command = argv[1];
  const cli::Args args(argv + 2, argv + argc);
  if (command == "scan") {
    cli::RunScanCommand(args);
  } else if (command == "proxy") {
    cli::RunProxyCommand(args);
  } else if (command == "api") {
    cli::RunAPICommand(args);
  } else if (command == "report") {
    cli::RunReportCommand(args);
  } else if (command == "feed") {
    cli::RunFeedCommand(args);
  } else if (command == "doctor") {
    cli::RunDoctorCommand(args);
  } else if (command == "audit") {
    cli::RunAuditCommand(args);
  } else if (command == "diff") {
    cli::RunDiffCommand(args);
  } else if (command == "store") {
    cli::RunStoreCommand(args);
  } else if (command == "version" || command == "--version" || command == "-version") {
    cli::RunVersionCommand(args);
  } else {
    cli::PrintUsage();
    return 1;
  }
  cli::ExitNow(0);  // server threads may still be winding down
}
