#include "base/io.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "report/findings.h"
#include "report/store.h"
#include "state/state.h"

namespace quenlatch::cli {
namespace {

// Only a leading -format turns on flag parsing: any other argument,
// whatever it looks like, is an identifier, as it always was.
bool asksForFormat(const std::string& arg) {
  for (const char* flag : {"-format", "--format"}) {
    const std::string f = flag;
    if (arg == f || arg.rfind(f + "=", 0) == 0) return true;
  }
  return false;
}

// report -format text|json|sarif [-color ...] <id>: the saved report with
// its saved findings. A report saved before findings were kept shows none.
void showWithFindings(const Args& args) {
  flags::FlagSet set("report");
  OutputFlags out = OutputFlags::Define(set, false);
  set.Parse(args);
  out.Check(set);
  if (out.format->empty() || set.Args().empty())
    usage("usage: quenlatch report -format text|json|sarif <id>\n");
  Result<report::Report> r = report::Load(state::ReportsDir(), set.Args()[0]);
  if (!r) fail("report not found");
  Result<report::Findings> found = report::LoadFindings(state::FindingsDir(), set.Args()[0]);
  ShowVerdict({*r, found ? std::move(*found) : report::Findings{}}, out, false);
  if (int status = out.StatusFor(r->status); status != 0) exitNow(status);
}

}  // namespace

void runReport(const Args& args) {
  if (args.empty()) usage("usage: quenlatch report <id>\n");
  if (asksForFormat(args[0])) return showWithFindings(args);
  Result<report::Report> r = report::Load(state::ReportsDir(), args[0]);
  if (!r) fail("report not found");
  io::Stdout(report::JSON(*r) + "\n");
}

}  // namespace quenlatch::cli
