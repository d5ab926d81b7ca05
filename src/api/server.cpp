#include "api/server.h"

#include <algorithm>

#include "api/auth.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "http/listen.h"
#include "report/store.h"
#include "state/state.h"
#include "store/file_store.h"

namespace quenlatch::api {
namespace {

constexpr int64_t kDefaultPort = 9090;
constexpr int64_t kDefaultWorkers = 4;

}  // namespace

Server::Server(Config cfg) : cfg_(std::move(cfg)) {}

Server::~Server() {
  if (serving_.joinable()) {
    (void)srv_->Shutdown(std::chrono::milliseconds(0));
    serving_.join();
  }
}

std::unique_ptr<Server> Server::New(Config cfg) {
  if (cfg.port == 0) cfg.port = kDefaultPort;
  if (cfg.reportsDir.empty()) cfg.reportsDir = state::ReportsDir();
  if (cfg.findingsDir.empty()) {
    const bool usual = cfg.reportsDir == state::ReportsDir();
    cfg.findingsDir = usual ? state::FindingsDir() : cfg.reportsDir + "/findings";
  }
  if (cfg.workers == 0) cfg.workers = kDefaultWorkers;
  if (cfg.listen.empty()) cfg.listen = http::kLoopback;
  if (!cfg.store) cfg.store = std::make_shared<store::FileStore>(cfg.reportsDir, "", 0, cfg.findingsDir);
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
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
  s->srv_ = std::make_unique<http::Server>(
      s->cfg_.port, [self](http::ResponseWriter& w, http::Request& r) { self->ServeHTTP(w, r); },
      s->cfg_.listen);
  return s;
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Health checks stay open for balancers: they show the store's state and
  // its address without a password, and nothing of any scan.
  if (!cfg_.token.empty() && r.path != "/healthz" && !Authorized(r, cfg_.token)) return WriteUnauthorized(w);
  router_.Serve(w, r);
}

void Server::ListenAndServeAsync() {
  serving_ = std::thread([this] {
    log::Line("api listening on " + http::DescribeListen(cfg_.listen, cfg_.port));
    if (Status err = srv_->ListenAndServe()) log::Fatal("api server error: " + err->message());
  });
}

Status Server::Shutdown(std::chrono::milliseconds timeout) { return srv_->Shutdown(timeout); }

int Server::boundPort() const {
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
