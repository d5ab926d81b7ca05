#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dashboard/dashboard.h"
#include "http/server.h"
#include "observe/decisions.h"
#include "observe/server_metrics.h"
#include "store/store.h"

namespace quenlatch::proxy {

// What the proxy shows its operators when they ask for it: the page at
// /ui/ with the decisions it records, and /metrics. Both are answered only
// when asked of the proxy itself, as /healthz is, so that packages of those
// names still pass.
class OperatorView {
 public:
  struct Options {
    bool ui = false;       // record decisions and serve the page
    bool metrics = false;  // count and serve /metrics
    std::string token;     // when set, the page's data and /metrics need it
    std::string profile;   // the profile's name, a label of the interceptions
    std::string storeURL;  // where the recent decisions are kept
    int64_t port = 0;      // names this proxy in the decisions
  };
  struct Gauges {
    std::function<double()> inFlight;  // interceptions being judged
    std::function<double()> waiting;   // interceptions waiting their turn
    std::function<double()> feedAge;   // seconds; below 0 when there is no list
    std::function<std::vector<std::string>()> allow;
  };

  // Null when neither is asked for. Fails only on a store URL that cannot
  // be used for the decisions.
  static Result<std::unique_ptr<OperatorView>> New(Options opts, store::Store& store, Gauges gauges);

  // Whether the path is the page's or the metrics' (the caller has made
  // sure the request is asked of the proxy itself).
  bool Owns(const std::string& path) const;
  void Serve(http::ResponseWriter& w, http::Request& r);

  // One decision on a tarball: recorded (page) and counted (metrics).
  // source: scan, cache, known or allow.
  void Decided(observe::Decision d);

  // Null without metrics.
  observe::ProxyMetrics* metrics() const { return metrics_.get(); }

 private:
  explicit OperatorView(Options opts) : opts_(std::move(opts)) {}

  Options opts_;
  dashboard::Sources sources_;
  std::unique_ptr<observe::Recorder> recorder_;
  std::unique_ptr<observe::ProxyMetrics> metrics_;
};

}  // namespace quenlatch::proxy
