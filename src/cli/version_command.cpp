#include "base/io.h"
#include "base/version.h"
#include "cli/commands.h"

namespace quenlatch::cli {

void runVersion(const Args&) { io::Stdout("quenlatch " + std::string(base::Version()) + "\n"); }

}  // namespace quenlatch::cli
