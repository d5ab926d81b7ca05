#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "archive/extract.h"
#include "archive/limits.h"
#include "base/error.h"
#include "cache/cache.h"
#include "engine/engine.h"
#include "engine/verdict.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "http/url.h"
#include "policy/package.h"
#include "proxy/identity.h"
#include "proxy/operator_view.h"
#include "proxy/reverse_proxy.h"
#include "proxy/shared_lists.h"
#include "store/store.h"
#include "trust/settings.h"

namespace quenlatch::proxy {

struct Config {
  int64_t port = 0;
  std::string upstream;
  int64_t workers = 0;    // scan workers; below 1 means defaults::kWorkers
  int64_t threshold = 0;  // block at this score; 0 or below: the verdict decides
  int64_t cacheTTL = 0;   // nanoseconds; 0 or below: no cache
  // run and wrap: package documents name their tarballs on the proxy, for
  // clients that would otherwise download them over https:// directly.
  bool documentsForClients = false;
  // run and wrap: a forwarded request for a host other than the registry or
  // the proxy itself is refused rather than answered by the upstream.
  bool refuseOtherHosts = false;
  // "" or "file": the local directories; redis://...: a store shared by a fleet.
  std::string store = "";
  const engine::Engine* engine = &engine::Standard();  // what judges each tarball
  int64_t maxInterceptions = 0;  // tarballs judged at once; 0 or below: DefaultInterceptions()
  std::string listen = "";       // where to listen (http::ParseListenHost); "": loopback only
  // The registry trust policy; all off by default. A fleet's shared
  // settings may make it stricter.
  trust::Settings trust = {};
  // The operator's view, asked of the proxy itself: the page at /ui/ with
  // the decisions this proxy records, and /metrics. Off unless asked for.
  bool ui = false;
  bool metrics = false;
  std::string token = "";  // when set, the page's data and /metrics need it
};

using engine::Policy;

inline constexpr const char* kTempPrefix = archive::kTempPrefix;
inline constexpr int64_t kMaxTarballBytes = archive::kMaxTarballBytes;
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr std::chrono::seconds kShutdownTimeout{5};
// How long a caller waits for the listening socket to be bound.
inline constexpr std::chrono::seconds kListenWait{10};
// How soon lists pushed to a shared store are in force everywhere.
inline constexpr std::chrono::seconds kSharedListsInterval{10};

class TrustGate;

// The registry proxy: tarball downloads are fetched, scanned (or judged
// from the cache) and passed or refused; everything else passes through.
class Server {
 public:
  // Parses the upstream ("invalid upstream URL: ..."), opens the store
  // (the cache directory is created and pruned for the file store).
  // Nothing listens yet.
  static Result<std::unique_ptr<Server>> New(const Config& cfg, Policy policy = {});
  ~Server();

  // Serves until the interrupt signal, then shuts down within 5 seconds.
  Status Start();
  // Serves on a background thread; a listen failure ends the process with
  // "proxy server error: ..." and status 1. The listen line comes first,
  // or for port 0, once the port is bound and known.
  void ListenAndServeAsync();
  Status Shutdown(std::chrono::milliseconds timeout);
  void LogListen() const;

  // Every request, routed.
  void handler(http::ResponseWriter& w, http::Request& r);
  // The pass-through requests the HTTP server can relay on its own.
  std::optional<http::Relay> relayFor(const http::Request& r) const;
  void handleTarball(http::ResponseWriter& w, http::Request& r);
  // GET /healthz asked of the proxy itself: a request line without a
  // scheme and host, and a Host other than the upstream's. npm names the
  // registry in its requests, so a package of that name still passes.
  bool isHealthCheck(const http::Request& r) const;

  // Where this run's decisions go; null when nobody asked.
  const std::shared_ptr<policy::Ledger>& ledger() const { return policy_.ledger; }

  // For tests: the port listened on, once listening.
  int boundPort() const;

 private:
  enum class Route { kTunnel, kOtherHost, kHealth, kOwn, kSelfTest, kTarball, kDocument, kTrustDocument, kPassThrough };
  Route route(const http::Request& r) const;
  // Asked of the proxy itself rather than of the registry (see isHealthCheck).
  bool askedOfItself(const http::Request& r) const;
  void serve(http::ResponseWriter& w, http::Request& r, Route which);
  static const char* routeName(Route r);
  // Seconds since the known-malicious list in force was made; -1 without one.
  double feedAge() const;
  void decided(const policy::PackageRef& pkg, const std::string& verdict, int64_t score, const char* source,
               const std::string& reason, const std::string& reportID);

  // An answer as the upstream sent it, and its head.
  struct Download {
    http::ClientResponse head;
    std::string body;
    bool cut = false;  // longer than the limit; the rest was left unread
  };

  // The lists in force now: this run's, or the fleet's when newer.
  Policy currentPolicy() const;
  // A GET on the pass-through, carried out on a handler thread.
  void servePassThrough(http::ResponseWriter& w, http::Request& r);
  // Fetches the answer and passes it on, or judges it when it is a
  // download npm would unpack.
  // asked: what the request path says of the package, read once.
  // listed: the known-malicious reason of a release the allow-list let
  // through before the fetch.
  void exchange(http::ResponseWriter& w, http::Request& r, const http::ClientRequest& fetch,
                const RequestedPackage& asked, bool tarballRoute, const Policy& policy,
                const std::optional<std::string>& listed);
  // A download held whole: the archive within it (its Content-Encoding
  // undone) and the name it goes by, then judge.
  // recognised: a tarball the registry labelled as one, at its own path.
  template <class PassHead>
  void judgeHeld(http::ResponseWriter& w, const Download& dl, const PassHead& passHead, const RequestedPackage& asked,
                 bool tarballRoute, bool recognised, const Policy& policy, const std::optional<std::string>& listed);
  // Scans the archive (or finds its verdict in the cache), logs the
  // decision and refuses or passes the download.
  template <class PassHead>
  void judge(http::ResponseWriter& w, const Download& dl, const PassHead& passHead, std::string_view keyed,
             std::string_view tarball, const policy::PackageRef& pkg, const std::string& name,
             const Policy& policy, const std::optional<std::string>& known);

  Server(Config cfg, Policy policy, http::URL upstream);

  Config cfg_;
  Policy policy_;
  http::URL upstreamURL_;
  ReverseProxy proxy_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<SharedLists> shared_;  // the lists a fleet shares through the store
  std::unique_ptr<archive::Gate> gate_;
  std::unique_ptr<TrustGate> trust_;
  std::unique_ptr<OperatorView> view_;  // null unless asked for
  http::Router router_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
};

}  // namespace quenlatch::proxy
