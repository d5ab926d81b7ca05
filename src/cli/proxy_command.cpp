#include <cstdlib>

#include "base/interrupt.h"
#include "base/io.h"
#include "base/log.h"
#include "cli/commands.h"
#include "config/config.h"
#include "config/duration.h"
#include "flags/flags.h"
#include "process/process.h"
#include "proxy/server.h"
#include "state/state.h"

namespace quenlatch::cli {

std::pair<Args, Args> splitWrap(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      const auto dashes = args.begin() + static_cast<long>(i);
      return {Args(args.begin(), dashes), Args(dashes + 1, args.end())};
    }
  }
  return {args, {}};
}

namespace {

// The public registry: what the proxy forwards to, and (in plain HTTP, so
// that npm talks to the proxy without TLS) what npm is pointed at.
constexpr const char* kDefaultUpstream = "https://registry.npmjs.org";
constexpr const char* kNpmRegistry = "http://registry.npmjs.org/";
constexpr const char* kNpmProxy = "http://localhost:8080";

void groupUsage() {
  usage(
      "usage: quenlatch proxy start [flags]\n"
      "       quenlatch proxy run   [flags]  (setup + start + tear)\n"
      "       quenlatch proxy wrap  [flags] -- <npm cmd>\n"
      "       quenlatch proxy setup\n"
      "       quenlatch proxy tear\n");
}

int npm(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"npm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::Run(argv, process::Output::kDiscard);
}

// Built-in defaults, then the configuration file where it sets something
// usable, then the flags.
Result<std::unique_ptr<proxy::Server>> newProxyServer(const Args& args) {
  proxy::Config cfg{8080, kDefaultUpstream, 4, 0, 24 * config::kHour};
  if (Result<config::FileConfig> file = config::Load(state::ConfigPath())) {
    if (file->proxy.port >= 1) cfg.port = file->proxy.port;
    if (!file->proxy.upstream.empty()) cfg.upstream = file->proxy.upstream;
    if (file->threshold >= 1) cfg.threshold = file->threshold;
    if (file->workers >= 1) cfg.workers = file->workers;
    cfg.cacheTTL = file->CacheTTL();
  }
  flags::FlagSet set("proxy");
  int64_t* port = set.Int("port", cfg.port, "proxy listen port");
  std::string* upstream = set.String("upstream", cfg.upstream, "upstream npm registry URL");
  int64_t* threshold =
      set.Int("threshold", cfg.threshold, "override block threshold (0 = use engine default 70)");
  int64_t* workers = set.Int("workers", cfg.workers, "number of scan workers");
  set.Parse(args);
  return proxy::Server::New({*port, *upstream, *workers, *threshold, cfg.cacheTTL});
}

void runProxySetup() {
  if (npm({"config", "set", "registry", kNpmRegistry}) != 0) {
    io::Stderr("error: npm not found or failed\n");
    exitNow(1);
  }
  npm({"config", "set", "proxy", kNpmProxy});
  npm({"config", "set", "https-proxy", ""});
  io::Stdout("npm configured: registry=http proxy=localhost:8080 https-proxy=off\n");
}

void runProxyTear() {
  for (const char* key : {"registry", "proxy", "https-proxy"}) npm({"config", "delete", key});
  io::Stdout("npm config restored to defaults\n");
}

void runProxyStart(const Args& args) {
  auto server = newProxyServer(args);
  if (!server) fail(server.error().message());
  if (Status err = (*server)->Start()) fail(err->message());
}

void runProxyRun(const Args& args) {
  runProxySetup();
  auto server = newProxyServer(args);
  if (!server) {
    runProxyTear();
    fail(server.error().message());
  }
  interrupt::Subscribe();  // before the log line that invites the interrupt
  (*server)->ListenAndServeAsync();
  log::Line("proxy running in background \xE2\x80\x94 Ctrl+C to stop and restore npm config");
  interrupt::Wait();
  log::Line("stopping proxy...");
  (void)(*server)->Shutdown(proxy::kShutdownTimeout);
  runProxyTear();
}

void runProxyWrap(const Args& args) {
  auto [flagArgs, command] = splitWrap(args);
  if (command.empty()) usage("usage: quenlatch proxy wrap [flags] -- <npm command>\n");
  runProxySetup();
  auto server = newProxyServer(flagArgs);
  if (!server) {
    runProxyTear();
    fail(server.error().message());
  }
  (*server)->ListenAndServeAsync();
  log::Line("proxy ready \xE2\x80\x94 running npm, stand by...");
  const int code = process::Run(command, process::Output::kInherit);
  log::Line("npm finished, stopping proxy...");
  (void)(*server)->Shutdown(proxy::kShutdownTimeout);
  runProxyTear();
  exitNow(code);
}

}  // namespace

void runProxy(const Args& args) {
  if (args.empty()) groupUsage();
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (sub == "run") {
    runProxyRun(rest);
  } else if (sub == "tear") {
    runProxyTear();
  } else if (sub == "wrap") {
    runProxyWrap(rest);
  } else if (sub == "setup") {
    runProxySetup();
  } else if (sub == "start") {
    runProxyStart(rest);
  } else {
    groupUsage();
  }
}

}  // namespace quenlatch::cli
