#include "base/io.h"
#include "cli/commands.h"
#include "report/store.h"
#include "state/state.h"

namespace quenlatch::cli {

void runReport(const Args& args) {
  if (args.empty()) usage("usage: quenlatch report <id>\n");
  // No flags: whatever the first argument is, it is an identifier.
  Result<report::Report> r = report::Load(state::ReportsDir(), args[0]);
  if (!r) fail("report not found");
  io::Stdout(report::JSON(*r) + "\n");
}

}  // namespace quenlatch::cli
