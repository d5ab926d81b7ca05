#include "api/server.h"
#include "cli/commands.h"
#include "cli/store_flag.h"
#include "flags/flags.h"
#include "proxy/profile.h"
#include "state/state.h"

namespace quenlatch::cli {

void runAPI(const Args& args) {
  if (args.empty() || args[0] != "start") usage("usage: quenlatch api start [flags]\n");
  flags::FlagSet set("api start");
  int64_t* port = set.Int("port", 9090, "api listen port");
  std::string* reportsDir = set.String("reports-dir", state::ReportsDir(), "reports directory");
  int64_t* workers = set.Int("workers", 4, "number of scan workers");
  std::string* storeURL = set.String("store", "", kStoreHelp);
  std::string* profileName = set.String("profile", "standard", "detection profile: standard or precise");
  set.Parse(Args(args.begin() + 1, args.end()));
  std::optional<proxy::Profile> profile = proxy::ParseProfile(*profileName);
  if (!profile) fail("invalid profile \"" + *profileName + "\": want standard or precise");

  api::Config cfg{.port = *port,
                  .reportsDir = *reportsDir,
                  .workers = *workers,
                  .findingsDir = {},
                  .store = nullptr,
                  .profile = *profile};
  if (!store::IsFileURL(*storeURL)) {
    store::Options opts;
    opts.url = *storeURL;
    Result<std::unique_ptr<store::Store>> st = store::Open(opts);
    if (!st) fail(st.error().message());
    cfg.store = std::move(*st);
  }
  auto server = api::Server::New(std::move(cfg));
  if (Status err = server->Start()) fail(err->message());
}

}  // namespace quenlatch::cli
