/*
 * Prints "quenlatch <version>", adding " (commit <id>)" only when base::Commit returns a non-empty
 * string.
 */
#include "base/io.h"
#include "base/version.h"
#include "cli/commands.h"

namespace quenlatch::cli {

void RunVersionCommand(const Args&) {
  std::string line = "quenlatch " + std::string(base::Version());
  if (const std::string_view commit = base::Commit(); !commit.empty()) line += " (commit " + std::string(commit) + ")";
  io::Stdout(line + "\n");
}

}  // namespace quenlatch::cli
