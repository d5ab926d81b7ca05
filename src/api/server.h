#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "dashboard/dashboard.h"
#include "engine/engine.h"
#include "http/router.h"
#include "http/server.h"
#include "observe/decisions.h"
#include "observe/server_metrics.h"
#include "store/store.h"

// The scan API: POST /scan, POST /scan-install, GET /report/{id} and
// GET /healthz.
namespace quenlatch::api {

struct Config {
  int64_t port = 0;        // 0 means defaults::kAPIPort
  std::string reportsDir;  // "" means state::ReportsDir()
  int64_t workers = 0;     // 0 means defaults::kWorkers
  // Where each saved report's findings go; "" means state::FindingsDir()
  // with the usual reports directory, else <reportsDir>/findings.
  std::string findingsDir;
  // Where reports go; null means the files of reportsDir.
  std::shared_ptr<store::Store> store;
  const engine::Engine* engine = &engine::Standard();
  std::string listen = "";  // where to listen (http::ParseListenHost); "": loopback only
  // When set, every request but GET /healthz needs "Authorization: Bearer
  // <token>"; the command refuses to listen beyond loopback without one.
  std::string token;
  // The operator's page at /ui/, showing this list of recent decisions
  // (null: none recorded) and when the known-malicious list was made.
  bool ui = false;
  std::shared_ptr<observe::DecisionStore> decisions;
  std::function<int64_t()> feedUpdated;
  // Prometheus metrics at /metrics.
  bool metrics = false;
};

class Server {
 public:
  // Applies the defaults to zero values and registers the routes.
  static std::unique_ptr<Server> New(Config cfg);
  ~Server();

  // Serves until the interrupt signal, then shuts down within 5 seconds and
  // returns the shutdown's result. A listen failure ends the process with
  // "api server error: ..." and status 1.
  Status Start();

  // Every request, authorized and routed.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  void handleScan(http::ResponseWriter& w, http::Request& r);
  void handleScanInstall(http::ResponseWriter& w, http::Request& r);
  void handleReport(http::ResponseWriter& w, http::Request& r);
  void handleFindings(http::ResponseWriter& w, http::Request& r);
  void handleHealth(http::ResponseWriter& w, http::Request& r);

  const Config& config() const { return cfg_; }

  // For tests: serve in the background, and stop.
  void ListenAndServeAsync();
  Status Shutdown(std::chrono::milliseconds timeout);
  int boundPort() const;

 private:
  explicit Server(Config cfg);

  void route(http::ResponseWriter& w, http::Request& r);

  Config cfg_;
  dashboard::Sources sources_;
  std::unique_ptr<observe::ServerMetrics> metrics_;  // null unless asked for
  http::Router router_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
};

}  // namespace quenlatch::api
