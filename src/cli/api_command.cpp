#include "api/server.h"
#include "cli/commands.h"
#include "flags/flags.h"
#include "state/state.h"

namespace quenlatch::cli {

void runAPI(const Args& args) {
  if (args.empty() || args[0] != "start") usage("usage: quenlatch api start [flags]\n");
  flags::FlagSet set("api start");
  int64_t* port = set.Int("port", 9090, "api listen port");
  std::string* reportsDir = set.String("reports-dir", state::ReportsDir(), "reports directory");
  int64_t* workers = set.Int("workers", 4, "number of scan workers");
  set.Parse(Args(args.begin() + 1, args.end()));

  auto server =
      api::Server::New({.port = *port, .reportsDir = *reportsDir, .workers = *workers, .findingsDir = {}});
  if (Status err = server->Start()) fail(err->message());
}

}  // namespace quenlatch::cli
