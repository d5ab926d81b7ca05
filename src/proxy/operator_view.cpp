/*
 * Builds and serves the operator page and /metrics, each only when it is enabled. New wires the
 * page to a decision store that the recorder and the dashboard share, and registers gauges that
 * read the caller's callbacks and the store. Owns and Serve route and answer requests, and Decided
 * counts and records each verdict.
 */
#include "proxy/operator_view.h"

#include "api/auth.h"

namespace quenlatch::proxy {

Result<std::unique_ptr<OperatorView>> OperatorView::New(Options opts, store::Store& store, Gauges gauges) {
  // With neither enabled, the result is a successful null pointer, not an error.
  if (!opts.ui && !opts.metrics) return std::unique_ptr<OperatorView>();
  std::unique_ptr<OperatorView> v(new OperatorView(std::move(opts)));
  if (v->opts_.ui) {
    Result<std::unique_ptr<observe::DecisionStore>> list = observe::OpenDecisions(v->opts_.storeURL);
    if (!list) return list.error();
    std::shared_ptr<observe::DecisionStore> shared = std::move(*list);
    v->recorder_ = std::make_unique<observe::Recorder>(shared, observe::ProxyName(v->opts_.port));
    auto feedAge = gauges.feedAge;
    v->sources_ = dashboard::Sources{.store = &store,
                                     .decisions = shared,
                                     .allow = gauges.allow,
                                     .feedUpdated = [feedAge]() -> int64_t {
                                       // Turns the feed's age into the time it was updated: at
                                       // time T with an age of 30 this gives T - 30. No callback,
                                       // or a negative age, gives 0.
                                       const double age = feedAge ? feedAge() : -1;
                                       return age < 0 ? 0 : static_cast<int64_t>(std::time(nullptr) - age);
                                     }};
  }
  if (v->opts_.metrics) {
    v->metrics_ = std::make_unique<observe::ProxyMetrics>();
    observe::Registry& reg = v->metrics_->registry;
    // The gauges hold this pointer, so the store must outlive the view.
    store::Store* st = &store;
    // Missing callbacks read as 0, or as -1 for the feed age, which matches its help text.
    reg.AddGaugeFunc("quenlatch_interceptions_in_flight", "Tarballs being fetched and judged now.",
                     gauges.inFlight ? gauges.inFlight : [] { return 0.0; });
    reg.AddGaugeFunc("quenlatch_interceptions_waiting", "Tarballs waiting for their turn to be judged.",
                     gauges.waiting ? gauges.waiting : [] { return 0.0; });
    reg.AddGaugeFunc("quenlatch_store_up", "Whether the store answered its last call (1) or not (0).",
                     [st] { return st->Up() ? 1.0 : 0.0; });
    reg.AddGaugeFunc("quenlatch_store_outages", "Times the store went down since the proxy started.",
                     [st] { return static_cast<double>(st->Outages()); });
    reg.AddGaugeFunc("quenlatch_feed_age_seconds",
                     "Age of the known-malicious list in force; -1 when there is none.",
                     gauges.feedAge ? gauges.feedAge : [] { return -1.0; });
  }
  return v;
}

bool OperatorView::Owns(const std::string& path) const {
  if (opts_.metrics && path == "/metrics") return true;
  return opts_.ui && dashboard::IsDashboardPath(path);
}

void OperatorView::Serve(http::ResponseWriter& w, http::Request& r) {
  // The page's own files ask for the token; its data and the metrics need it.
  const bool open = opts_.ui && dashboard::IsAssetPath(r.path);
  // With the page on, its assets load without the token. An empty token turns checking off
  // entirely.
  if (!opts_.token.empty() && !open && !api::Authorized(r, opts_.token)) return api::WriteUnauthorized(w);
  if (r.path == "/metrics") {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return http::WriteError(w, "Method Not Allowed", 405);
    }
    // metrics_ exists only with metrics on, so callers must check Owns before calling Serve.
    return observe::ServeMetrics(metrics_->registry, w);
  }
  dashboard::Serve(sources_, w, r);
}

void OperatorView::Decided(observe::Decision d) {
  // Either part may be off, and each acts only when it exists.
  if (metrics_) metrics_->Interception(d.verdict, opts_.profile, d.source).Add();
  if (recorder_) recorder_->Record(std::move(d));
}

}  // namespace quenlatch::proxy
