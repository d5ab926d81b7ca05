/*
 * Builds and runs the API server. New fills defaults into the Config, creates a file store when
 * none is given, and registers routes whose lambdas capture the raw Server pointer; that pointer
 * stays valid because the Server is on the heap and owns both the router and the http::Server that
 * call them. Each request goes from ServeHTTP to route and then to the router: ServeHTTP adds a
 * request ID and a metrics count when either is enabled, and route checks the bearer token.
 * ListenAndServeAsync serves on a thread that the destructor stops and joins.
 */
#include "api/server.h"

#include <algorithm>

#include "api/auth.h"
#include "base/defaults.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "dashboard/feed_age.h"
#include "http/listen.h"
#include "observe/json_log.h"
#include "report/store.h"
#include "state/state.h"
#include "store/file_store.h"

namespace quenlatch::api {
namespace {

// A route's name in the request counter: the pattern, not the path, so
// that report identifiers make no series of their own.
std::string routeLabel(const std::string& path) {
  // Only the listed fixed paths keep their own label, and every unknown path becomes "other", so
  // the number of counter series stays bounded.
  if (path == "/scan" || path == "/scan-install" || path == "/healthz" || path == "/metrics") return path;
  // For example, "/report/abc" becomes "/report/{id}" and "/report/abc/findings" becomes
  // "/report/{id}/findings".
  if (path.rfind("/report/", 0) == 0) return path.size() > 9 && path.ends_with("/findings") ? "/report/{id}/findings"
                                                                                               : "/report/{id}";
  if (dashboard::IsDashboardPath(path)) return dashboard::IsAssetPath(path) ? "/ui/" : "/ui/api/";
  return "other";
}

}  // namespace

Server::Server(Config cfg) : cfg_(std::move(cfg)) {}

Server::~Server() {
  // Shuts down with no grace period and joins before the members are destroyed, so the serving
  // thread never uses a Server that is being torn down; the shutdown's result is dropped.
  if (serving_.joinable()) {
    (void)srv_->Shutdown(std::chrono::milliseconds(0));
    serving_.join();
  }
}

std::unique_ptr<Server> Server::New(Config cfg) {
  if (cfg.port == 0) cfg.port = defaults::kAPIPort;
  if (cfg.reportsDir.empty()) cfg.reportsDir = state::ReportsDir();
  if (cfg.findingsDir.empty()) {
    const bool usual = cfg.reportsDir == state::ReportsDir();
    // For example, a reportsDir of "/tmp/r" that is not the usual directory gives a findingsDir of
    // "/tmp/r/findings".
    cfg.findingsDir = usual ? state::FindingsDir() : cfg.reportsDir + "/findings";
  }
  if (cfg.workers == 0) cfg.workers = defaults::kWorkers;
  if (cfg.listen.empty()) cfg.listen = http::kLoopback;
  // The default store is built only after reportsDir and findingsDir have their defaults, so it
  // uses those values.
  if (!cfg.store) cfg.store = std::make_shared<store::FileStore>(cfg.reportsDir, "", 0, cfg.findingsDir);
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  // The handlers capture this raw pointer, not the unique_ptr, which is moved out to the caller.
  Server* self = s.get();
  s->router_.Handle("POST /scan",
                    [self](http::ResponseWriter& w, http::Request& r) { self->handleScan(w, r); });
  s->router_.Handle("POST /scan-install",
                    [self](http::ResponseWriter& w, http::Request& r) { self->handleScanInstall(w, r); });
  s->router_.Handle("GET /report/{id}",
                    [self](http::ResponseWriter& w, http::Request& r) { self->handleReport(w, r); });
  s->router_.Handle("GET /report/{id}/findings",
                    [self](http::ResponseWriter& w, http::Request& r) { self->handleFindings(w, r); });
  s->router_.Handle("GET /healthz",
                    [self](http::ResponseWriter& w, http::Request& r) { self->handleHealth(w, r); });
  if (s->cfg_.ui) {
    // sources_ keeps a raw store pointer; cfg_.store keeps the shared store alive as long as the
    // Server.
    if (!s->cfg_.feedUpdated) s->cfg_.feedUpdated = dashboard::FeedUpdatedFrom(*s->cfg_.store);
    s->sources_ = dashboard::Sources{.store = s->cfg_.store.get(),
                                     .decisions = s->cfg_.decisions,
                                     .allow = nullptr,
                                     .feedUpdated = s->cfg_.feedUpdated};
    auto page = [self](http::ResponseWriter& w, http::Request& r) { dashboard::Serve(self->sources_, w, r); };
    s->router_.Handle("/ui", page);
    s->router_.Handle("/ui/", page);
  }
  if (s->cfg_.metrics) {
    s->metrics_ = std::make_unique<observe::ServerMetrics>("api");
    s->router_.Handle("GET /metrics", [self](http::ResponseWriter& w, http::Request&) {
      observe::ServeMetrics(self->metrics_->registry, w);
    });
  }
  // The http::Server is built last, after every route is registered, and it hands each request to
  // ServeHTTP.
  s->srv_ = std::make_unique<http::Server>(
      s->cfg_.port, [self](http::ResponseWriter& w, http::Request& r) { self->ServeHTTP(w, r); },
      s->cfg_.listen);
  return s;
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // With neither metrics nor a log formatter, the request goes straight to route, with no scope or
  // wrapped writer.
  if (!metrics_ && !log::HasFormatter()) return route(w, r);
  std::optional<log::RequestScope> scope;
  // The scope lasts until ServeHTTP returns, so it spans the routing and handling of the request.
  if (log::HasFormatter()) scope.emplace(observe::NewRequestID());
  if (!metrics_) return route(w, r);
  // The wrapper records the status the handler wrote, and 401 refusals are counted too, so the
  // counter gets its status label.
  observe::StatusWriter counted(w);
  route(counted, r);
  metrics_->requests.With({routeLabel(r.path), counted.Status()}).Add();
}

void Server::route(http::ResponseWriter& w, http::Request& r) {
  // Health checks stay open for balancers: they show the store's state and
  // its address without a password, and nothing of any scan. The page's
  // own files are no secret either: they ask for the token that its data
  // needs.
  const bool open = r.path == "/healthz" || (cfg_.ui && dashboard::IsAssetPath(r.path));
  // An empty token turns the check off entirely; otherwise only the health path and, with the page
  // enabled, its asset files pass without one.
  if (!cfg_.token.empty() && !open && !Authorized(r, cfg_.token)) return WriteUnauthorized(w);
  router_.Serve(w, r);
}

void Server::ListenAndServeAsync() {
  serving_ = std::thread([this] {
    log::Line("api listening on " + http::DescribeListen(cfg_.listen, cfg_.port));
    // A listen failure ends the process from the serving thread; it is not returned to the caller.
    if (Status err = srv_->ListenAndServe(); !err.ok()) log::Fatal("api server error: " + err.error().message());
  });
}

Status Server::Shutdown(std::chrono::milliseconds timeout) { return srv_->Shutdown(timeout); }

int Server::boundPort() const {
  // Waits up to 10 seconds for the listener, so the port it reads is the one actually bound.
  srv_->WaitListening(std::chrono::seconds(10));
  return srv_->port();
}

Status Server::Start() {
  // Subscribed before serving, so that an interrupt as early as the listen
  // line already stops the server gracefully.
  interrupt::Subscribe();
  ListenAndServeAsync();
  interrupt::Wait();
  log::Line("api shutting down...");
  return Shutdown(std::chrono::seconds(5));
}

}  // namespace quenlatch::api
