#include "base/io.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "report/findings.h"
#include "report/store.h"
#include "state/state.h"
#include "store/store.h"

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

// The URL after the identifier in "-store URL" or "-store=URL" (one or two
// hyphens); "" when the arguments do not start with it. Other arguments
// after the identifier stay ignored.
std::string storeArgument(const Args& args) {
  if (args.size() < 2) return "";
  std::string a = args[1];
  if (a.rfind("--", 0) == 0) a.erase(0, 1);
  if (a == "-store" && args.size() >= 3) return args[2];
  if (a.rfind("-store=", 0) == 0) return a.substr(7);
  return "";
}

}  // namespace

void runReport(const Args& args) {
  if (args.empty()) usage("usage: quenlatch report <id>\n");
  if (asksForFormat(args[0])) return showWithFindings(args);
  // Whatever the first argument is, it is an identifier.
  store::Options opts;
  opts.url = storeArgument(args);
  opts.reportsDir = state::ReportsDir();
  Result<std::unique_ptr<store::Store>> st = store::Open(opts);
  if (!st) fail(st.error().message());
  Result<report::Report> r = (*st)->LoadReport(args[0]);
  if (!r) {
    // A shared store that cannot be reached says so; it does not know
    // whether the report exists.
    if (store::IsUnavailable(r.error())) fail(r.error().message());
    fail("report not found");
  }
  io::Stdout(report::JSON(*r) + "\n");
}

}  // namespace quenlatch::cli
