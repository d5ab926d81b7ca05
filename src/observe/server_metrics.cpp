/*
 * Builds the counters and histograms both servers report, kept in one Registry per server that
 * ServeMetrics writes out as text. Request, Interception and CacheLookup each turn their arguments
 * into a small slot number. They then ask a SeriesCache for that slot, passing a function that
 * builds the label values. StatusWriter records the status a handler sent and whether it aborted,
 * in the text and number forms the request counter's status label and Request's status argument
 * take.
 */
#include "observe/server_metrics.h"

#include <string_view>

namespace quenlatch::observe {
namespace {

// Histogram bucket upper bounds in seconds, from 1 ms to 30 s, shared by the extract and scan
// histograms.
const std::vector<double> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,  0.5,    1,     2.5,  5,     10,   30};

// The words a decision is told in, by slot; others are looked up each time.
constexpr std::string_view kVerdicts[] = {"SAFE", "WARNING", "BLOCKED", "ALLOWED"};
constexpr std::string_view kSources[] = {"scan", "cache", "known", "allow"};
// The size of both word arrays; wordSlot also returns it for a word that is not in the array.
constexpr size_t kWords = 4;

// A linear search that is exact and case-sensitive: "cache" in kSources gives 1, "Cache" gives 4.
size_t wordSlot(std::string_view word, const std::string_view (&words)[kWords]) {
  for (size_t i = 0; i < kWords; ++i)
    if (words[i] == word) return i;
  return kWords;
}

}  // namespace

// One cached slot per route and status pair; Request's shared fallback slot, kRoutes * kStatuses,
// is one past them.
ServerMetrics::ServerMetrics(const std::string& server)
    : requests(registry.AddCounter("quenlatch_" + server + "_requests_total", "Requests answered, by route and status.",
                                   {"route", "status"})),
      byRoute_(requests, kRoutes * kStatuses) {}

Counter& ServerMetrics::Request(size_t route, const char* name, int status) {
  const bool known = route < kRoutes && (status == 0 || (status >= 100 && status <= 599));
  // Slot 0 of each route is aborted, and statuses shift down by 99: route 2 with 404 gives 2 * 501
  // + 305 = 1307, while route 16 or status 700 gives 16 * 501 = 8016.
  const size_t slot = known ? route * kStatuses + (status == 0 ? 0 : static_cast<size_t>(status - 99))
                            : kRoutes * kStatuses;
  return byRoute_.At(slot, [&] {
    // Status 0 is labelled "aborted".
    return std::vector<std::string>{name, status == 0 ? "aborted" : std::to_string(status)};
  });
}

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
                      .With({})),
      byDecision_(interceptions, kWords * kWords),
      byLookup_(cache, 2) {}

Counter& ProxyMetrics::Interception(const std::string& verdict, const std::string& profile,
                                    const std::string& source) {
  const size_t v = wordSlot(verdict, kVerdicts), s = wordSlot(source, kSources);
  // BLOCKED from "cache" gives 2 * 4 + 1 = 9; an unknown word gives slot 16. The profile takes no
  // part in the slot, which relies on it being the same on every call.
  const size_t slot = v < kWords && s < kWords ? v * kWords + s : kWords * kWords;
  return byDecision_.At(slot, [&] { return std::vector<std::string>{verdict, profile, source}; });
}

Counter& ProxyMetrics::CacheLookup(bool hit) {
  return byLookup_.At(hit ? 0 : 1, [hit] { return std::vector<std::string>{hit ? "hit" : "miss"}; });
}

std::string StatusWriter::Status() const {
  if (aborted_) return "aborted";
  // A handler that never wrote gets 200; otherwise this is the first status WriteHeader or Write
  // noted.
  return std::to_string(status_ == 0 ? 200 : status_);
}

void ServeMetrics(const Registry& reg, http::ResponseWriter& w) {
  // The Prometheus text exposition content type; no-store keeps intermediaries from serving an
  // earlier reading.
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(reg.Text());
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  // The monotonic clock, so wall-clock changes cannot make a duration jump or go negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quenlatch::observe
