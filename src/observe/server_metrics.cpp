#include "observe/server_metrics.h"

namespace quenlatch::observe {
namespace {

const std::vector<double> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10,   30};

}  // namespace

ServerMetrics::ServerMetrics(const std::string& server)
    : requests(registry.AddCounter("quenlatch_" + server + "_requests_total", "Requests answered, by route and status.",
                                   {"route", "status"})) {}

ProxyMetrics::ProxyMetrics()
    : ServerMetrics("proxy"),
      interceptions(registry.AddCounter("quenlatch_interceptions_total",
                                        "Tarballs decided, by verdict, profile and source of the decision.",
                                        {"verdict", "profile", "source"})),
      cache(registry.AddCounter("quenlatch_cache_lookups_total", "Scan cache lookups, by result.", {"result"})),
      tarballBytes(registry.AddCounter("quenlatch_tarball_bytes_total", "Bytes of tarballs handed on to clients.")
                       .With({})),
      extractSeconds(registry
                         .AddHistogram("quenlatch_extract_seconds",
                                       "Time to unpack a tarball, where it is unpacked apart from its scan.",
                                       kLatencyBounds)
                         .With({})),
      scanSeconds(registry
                      .AddHistogram("quenlatch_scan_seconds", "Time to judge a tarball: unpacking and scanning.",
                                    kLatencyBounds)
                      .With({})) {}

std::string StatusWriter::Status() const {
  if (aborted_) return "aborted";
  return std::to_string(status_ == 0 ? 200 : status_);
}

void ServeMetrics(const Registry& reg, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(reg.Text());
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quenlatch::observe
