#include <cstdlib>
#include <filesystem>

#include "api/auth.h"
#include "base/defaults.h"
#include "base/interrupt.h"
#include "base/io.h"
#include "base/log.h"
#include "cli/client_env.h"
#include "cli/commands.h"
#include "cli/listen_flag.h"
#include "cli/npm_settings.h"
#include "cli/output.h"
#include "cli/proxy_policy.h"
#include "cli/store_flag.h"
#include "cli/yarn_lockfile.h"
#include "config/config.h"
#include "config/store_setting.h"
#include "flags/flags.h"
#include "http/listen.h"
#include "observe/json_log.h"
#include "process/process.h"
#include "proxy/server.h"
#include "state/state.h"
#include "trust/settings.h"

namespace quenlatch::cli {

std::pair<Args, Args> SplitWrap(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      const auto dashes = args.begin() + static_cast<long>(i);
      return {Args(args.begin(), dashes), Args(dashes + 1, args.end())};
    }
  }
  return {args, {}};
}

namespace {

void groupUsage() {
  Usage(
      "usage: quenlatch proxy start [flags]\n"
      "       quenlatch proxy run   [flags]  (setup + start + tear)\n"
      "       quenlatch proxy wrap  [flags] -- <npm cmd>\n"
      "       quenlatch proxy setup\n"
      "       quenlatch proxy tear\n");
}

// The -listen flag, else the file's "listen", else loopback alone.
Result<std::string> listenAddress(const std::string& flag) {
  if (!flag.empty()) return http::ParseListenHost(flag);
  Result<std::string> fromFile = config::LoadTopString(state::ConfigPath(), "listen");
  if (!fromFile) return std::move(fromFile).take_error();
  if (fromFile->empty()) return std::string(http::kLoopback);
  Result<std::string> host = http::ParseListenHost(*fromFile);
  if (!host) return Error::Wrap(state::ConfigPath(), host.error());
  return host;
}

constexpr const char* kMinAgeHelp =
    "serve and fetch only releases at least this old, e.g. 72h or 3d (overrides the configuration's trust)";

// The configuration's "trust" (each ignored value reported once on
// standard error), with -min-age in place of its age when given.
Result<trust::Settings> trustSettings(const std::string& minAge) {
  trust::SettingsConfig file = trust::LoadSettings(state::ConfigPath());
  for (const std::string& problem : file.problems) io::Stderr(problem + "\n");
  if (minAge.empty()) return file.settings;
  std::optional<int64_t> age = trust::ParseAge(minAge);
  if (!age) return Error("-min-age " + minAge + ": not a duration such as 72h or 3d");
  file.settings.minReleaseAge = *age;
  return file.settings;
}

// Whether a server at the address answers on 127.0.0.1.
bool coversLoopback(const std::string& host) {
  return host == http::kLoopback || host == "127.0.0.1" || host == "0.0.0.0" || host == "::";
}

struct OperatorSettings {
  bool ui = false;
  bool metrics = false;
  std::string logFormat;
};

// The switches of the operator's view: a flag, else the configuration
// file's "ui", "metrics" and "log_format", each read on its own so that
// they change nothing of how the other keys decode.
Result<OperatorSettings> operatorSettings(bool ui, bool metrics, const std::string& logFormat) {
  OperatorSettings out{ui, metrics, logFormat};
  const std::string path = state::ConfigPath();
  if (!out.ui) {
    Result<bool> v = config::LoadTopBool(path, "ui");
    if (!v) return std::move(v).take_error();
    out.ui = *v;
  }
  if (!out.metrics) {
    Result<bool> v = config::LoadTopBool(path, "metrics");
    if (!v) return std::move(v).take_error();
    out.metrics = *v;
  }
  if (out.logFormat.empty()) {
    Result<std::string> v = config::LoadTopString(path, "log_format");
    if (!v) return std::move(v).take_error();
    out.logFormat = v->empty() ? "text" : *v;
  }
  if (std::string bad = observe::CheckLogFormat(out.logFormat); !bad.empty()) return Error(bad);
  return out;
}

// Built-in defaults, then the configuration file where it sets something
// usable, then the flags.
Result<std::unique_ptr<proxy::Server>> newProxyServer(const Args& args, bool forClients = false) {
  proxy::Config cfg{defaults::kProxyPort, defaults::kUpstream, defaults::kWorkers, 0, defaults::kCacheTTL};
  std::string profileName = defaults::kProfile;
  if (Result<config::FileConfig> file = config::Load(state::ConfigPath())) {
    if (file->proxy.port >= 1) cfg.port = file->proxy.port;
    if (!file->proxy.upstream.empty()) cfg.upstream = file->proxy.upstream;
    if (file->threshold >= 1) cfg.threshold = file->threshold;
    if (file->workers >= 1) cfg.workers = file->workers;
    cfg.cacheTTL = file->CacheTTL();
    profileName = file->profile.empty() ? profileName : file->profile;
  }
  flags::FlagSet set("proxy");
  int64_t* port = set.Int("port", cfg.port, "proxy listen port");
  std::string* upstream = set.String("upstream", cfg.upstream, "upstream npm registry URL");
  int64_t* threshold =
      set.Int("threshold", cfg.threshold, "override block threshold (0 = use engine default 70)");
  // A profile named on the command line or in the configuration file; a
  // name that is neither is an error rather than a silent fall-back.
  const ScanFlags scan = ScanFlags::Define(set, kServerWorkersHelp, cfg.workers, profileName);
  const StoreFlag storeFlag = StoreFlag::Define(set, StoreFallback::kConfigFile);
  std::string* listen = set.String("listen", "", kListenHelp);
  std::string* minAge = set.String("min-age", "", kMinAgeHelp);
  bool* ui = set.Bool("ui", false, "serve the operator's page at /ui/ and record recent decisions");
  bool* metrics = set.Bool("metrics", false, "serve Prometheus metrics at /metrics");
  std::string* logFormat = set.String("log-format", "", "log line format: text or json (default text)");
  std::string* tokenFile =
      set.String("token-file", "", "file holding the bearer token the page's data and metrics need (mode 600)");
  set.Parse(args);
  Result<OperatorSettings> view = operatorSettings(*ui, *metrics, *logFormat);
  if (!view) return std::move(view).take_error();
  Result<std::string> storeURL = storeFlag.URL();
  if (!storeURL) return std::move(storeURL).take_error();
  proxy::Config merged{*port, *upstream, *scan.workers, *threshold, cfg.cacheTTL};
  merged.documentsForClients = forClients;
  merged.refuseOtherHosts = forClients;
  merged.store = *storeURL;
  merged.engine = &scan.Engine();
  Result<std::string> host = listenAddress(*listen);
  if (!host) return std::move(host).take_error();
  // run and wrap point npm at 127.0.0.1 (localhost): the proxy must answer there.
  if (forClients && !coversLoopback(*host))
    return Error("-listen " + *host +
                 ": run and wrap point npm at 127.0.0.1, which this address does not cover");
  merged.listen = *host;
  Result<trust::Settings> trust = trustSettings(*minAge);
  if (!trust) return std::move(trust).take_error();
  merged.trust = *trust;
  merged.ui = view->ui;
  merged.metrics = view->metrics;
  if (!tokenFile->empty()) {
    Result<std::string> token = api::ReadTokenFile(*tokenFile);
    if (!token) return std::move(token).take_error();
    merged.token = std::move(*token);
  }
  // The page shows every refused package and its report: others may see it
  // only with the token.
  if ((merged.ui || merged.metrics) && merged.token.empty() && !http::IsLoopbackHost(*host))
    return Error("listening on " + *host + " lets others reach the page and metrics: give a bearer token with -token-file");
  if (view->logFormat == "json") observe::UseJSONLogs();
  return proxy::Server::New(merged, LoadPolicy());
}

// run and wrap: flags parsed, upstream checked and the port open before
// npm's settings are touched, so that every early end leaves them as they
// were and npm is told the port really listened on.
std::unique_ptr<proxy::Server> serveInBackground(const Args& args) {
  auto server = newProxyServer(args, true);
  if (!server) Fail(server.error().message());
  (*server)->ListenAndServeAsync();
  return std::move(*server);
}

void runProxyStart(const Args& args) {
  auto server = newProxyServer(args);
  if (!server) Fail(server.error().message());
  if (Status err = (*server)->Start(); !err.ok()) Fail(err.error().message());
}

void runProxyRun(const Args& args) {
  interrupt::Subscribe();  // before set-up, so that no interrupt skips tear-down
  std::unique_ptr<proxy::Server> server = serveInBackground(args);
  NpmSetup(server->boundPort());
  log::Line("proxy running in background \xE2\x80\x94 Ctrl+C to stop and restore npm config");
  interrupt::Wait();
  log::Line("stopping proxy...");
  (void)server->Shutdown(proxy::kShutdownTimeout);
  PrintSummary(*server);
  NpmTear();
}

// The command's exit status; 128 + the signal when one stopped wrap; 127
// when the command could not start. npm, pnpm and yarn are pointed at the
// proxy, each with a cache of its own, through their environment alone.
int runWrapped(const Args& command, int64_t port) {
  if (const int sig = process::ReceivedSignal()) return 128 + sig;
  if (std::optional<std::string> url = YarnTunnelledURL(command)) {
    io::Stderr("error: " + YarnTunnelMessage(*url) + "\n");
    return 1;
  }
  log::Line("proxy ready \xE2\x80\x94 running npm, stand by...");
  std::error_code ec;
  const std::string clients = std::filesystem::absolute(state::ClientsDir(), ec).string();
  process::Options opts{
      .output = process::Output::kInherit, .env = ClientEnvironment(port, clients), .cwd = {}};
  Result<process::Ended> ended = process::RunForwardingSignals(command, opts);
  if (!ended) {
    io::Stderr("error: " + ended.error().message() + "\n");
    return 127;
  }
  log::Line("npm finished, stopping proxy...");
  return ended->signal != 0 ? 128 + ended->signal : ended->status;
}

void runProxyWrap(const Args& args) {
  auto [flagArgs, command] = SplitWrap(args);
  if (command.empty()) Usage("usage: quenlatch proxy wrap [flags] -- <npm command>\n");
  process::CatchSignals();  // from here on a signal ends in tear-down
  std::unique_ptr<proxy::Server> server = serveInBackground(flagArgs);
  const int port = server->boundPort();
  NpmSetup(port);
  const int code = runWrapped(command, port);
  (void)server->Shutdown(proxy::kShutdownTimeout);
  PrintSummary(*server);
  NpmTear();
  ExitNow(code);
}

}  // namespace

void RunProxyCommand(const Args& args) {
  if (args.empty()) groupUsage();
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (sub == "run") {
    runProxyRun(rest);
  } else if (sub == "tear") {
    NpmTear();
  } else if (sub == "wrap") {
    runProxyWrap(rest);
  } else if (sub == "setup") {
    // Nothing tells set-up alone where a proxy listens.
    NpmSetup(defaults::kProxyPort);
  } else if (sub == "start") {
    runProxyStart(rest);
  } else {
    groupUsage();
  }
}

}  // namespace quenlatch::cli
