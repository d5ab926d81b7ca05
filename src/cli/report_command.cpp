#include "base/io.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/store_flag.h"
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

// The reports kept at url, or in the local files for "" or "file".
std::unique_ptr<store::Store> openStore(const std::string& url) {
  store::Options local;
  local.reportsDir = state::ReportsDir();
  local.findingsDir = state::FindingsDir();
  return OpenStoreOrFail(url, std::move(local));
}

// A report that cannot be loaded: a shared store that cannot be reached
// says so, since it does not know whether the report exists.
[[noreturn]] void failLoad(const Error& err) {
  if (store::IsUnavailable(err)) Fail(err.message());
  Fail("report not found");
}

// report -format text|json|sarif [-color ...] [-store URL] <id>: the saved
// report with its saved findings. A report saved before findings were kept
// shows none.
void showWithFindings(const Args& args) {
  flags::FlagSet set("report");
  OutputFlags out = OutputFlags::Define(set, false);
  const StoreFlag storeFlag = StoreFlag::Define(set, StoreFallback::kLocal);
  set.Parse(args);
  out.Check(set);
  if (out.format->empty() || set.Args().empty())
    Usage("usage: quenlatch report -format text|json|sarif <id>\n");
  std::unique_ptr<store::Store> st = openStore(*storeFlag.url);
  Result<report::Report> r = st->LoadReport(set.Args()[0]);
  if (!r) failLoad(r.error());
  Result<report::Findings> found = st->LoadFindings(set.Args()[0]);
  ShowVerdict({*r, found ? std::move(*found) : report::Findings{}}, out, false);
  if (int status = out.StatusFor(r->status); status != 0) ExitNow(status);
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

void RunReportCommand(const Args& args) {
  if (args.empty()) Usage("usage: quenlatch report <id>\n");
  if (asksForFormat(args[0])) return showWithFindings(args);
  // Whatever the first argument is, it is an identifier.
  Result<report::Report> r = openStore(storeArgument(args))->LoadReport(args[0]);
  if (!r) failLoad(r.error());
  io::Stdout(report::JSON(*r) + "\n");
}

}  // namespace quenlatch::cli
