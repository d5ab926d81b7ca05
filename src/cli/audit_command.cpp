#include "cli/commands.h"

namespace quenlatch::cli {

void runAudit(const Args&) {}

}  // namespace quenlatch::cli
