/*
 * Implements "api start": defines its flags, parses everything after the subcommand, fills an
 * api::Config and starts the server. Checks run before anything starts, in order: the log format,
 * the listen address, the token file, then the rule that a non-loopback address needs a token. A
 * store and a decision store are opened only when the flags ask for them.
 */
#include "api/auth.h"
#include "api/server.h"
#include "base/defaults.h"
#include "cli/commands.h"
#include "cli/listen_flag.h"
#include "cli/output.h"
#include "cli/store_flag.h"
#include "flags/flags.h"
#include "http/listen.h"
#include "observe/decisions.h"
#include "observe/json_log.h"
#include "state/state.h"

namespace quenlatch::cli {

void RunAPICommand(const Args& args) {
  // Anything but "start" as the first argument ends with the usage text.
  if (args.empty() || args[0] != "start") Usage("usage: quenlatch api start [flags]\n");
  flags::FlagSet set("api start");
  int64_t* port = set.Int("port", defaults::kAPIPort, "api listen port");
  std::string* reportsDir = set.String("reports-dir", state::ReportsDir(), "reports directory");
  const ScanFlags scan = ScanFlags::Define(set, kServerWorkersHelp);
  // No configuration file: the API keeps to its flags.
  const StoreFlag storeFlag = StoreFlag::Define(set, StoreFallback::kLocal);
  std::string* listen = set.String("listen", "", kListenHelp);
  std::string* tokenFile =
      set.String("token-file", "", "file holding the bearer token every request must carry (mode 600)");
  bool* ui = set.Bool("ui", false, "serve the operator's page at /ui/");
  bool* metrics = set.Bool("metrics", false, "serve Prometheus metrics at /metrics");
  std::string* logFormat = set.String("log-format", "text", "log line format: text or json");
  // The flag pointers above hold their values only after this call fills them.
  set.Parse(Args(args.begin() + 1, args.end()));
  if (std::string bad = observe::CheckLogFormat(*logFormat); !bad.empty()) Fail(bad);
  // The JSON format is chosen before the server starts, so the server's lines use it.
  if (*logFormat == "json") observe::UseJSONLogs();
  const engine::Engine& engine = scan.Engine();
  // An empty -listen means the loopback host.
  Result<std::string> host = http::ParseListenHost(listen->empty() ? http::kLoopback : *listen);
  if (!host) Fail(host.error().message());
  std::string token;
  if (!tokenFile->empty()) {
    Result<std::string> read = api::ReadTokenFile(*tokenFile);
    if (!read) Fail(read.error().message());
    token = std::move(*read);
  }
  // Anyone who reaches the API can have it read any file this process can.
  if (token.empty() && !http::IsLoopbackHost(*host))
    Fail("listening on " + *listen + " lets others reach the API: give a bearer token with -token-file");

  api::Config cfg{.port = *port,
                  .reportsDir = *reportsDir,
                  .workers = *scan.workers,
                  .findingsDir = {},
                  .store = nullptr,
                  .engine = &engine,
                  .listen = *host,
                  .token = std::move(token),
                  .ui = *ui,
                  .decisions = nullptr,
                  .feedUpdated = nullptr,
                  .metrics = *metrics};
  const std::string storeURL = *storeFlag.url;
  // A file store URL leaves cfg.store null; only other URLs are opened.
  if (!store::IsFileURL(storeURL)) cfg.store = OpenStoreOrFail(storeURL);
  if (*ui) {
    // Decisions serve the operator's page, so they are opened only with -ui, from the same store
    // URL.
    Result<std::unique_ptr<observe::DecisionStore>> decisions = observe::OpenDecisions(storeURL);
    if (!decisions) Fail(decisions.error().message());
    cfg.decisions = std::move(*decisions);
  }
  auto server = api::Server::New(std::move(cfg));
  if (Status err = server->Start(); !err.ok()) Fail(err.error().message());
}

}  // namespace quenlatch::cli
