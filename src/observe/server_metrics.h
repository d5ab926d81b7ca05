#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "http/server.h"
#include "observe/metrics.h"

namespace quenlatch::observe {

// What both servers count. Created only when metrics are asked for:
// without them nothing is counted.
struct ServerMetrics {
  // server: "proxy" or "api", in the request counter's name.
  explicit ServerMetrics(const std::string& server);

  Registry registry;
  Family<Counter>& requests;  // route, status

  // The requests counter of a route, numbered by the server from 0 (its
  // name is read only the first time), and a status (0: aborted).
  Counter& Request(size_t route, const char* name, int status);

 private:
  static constexpr size_t kRoutes = 16;
  static constexpr size_t kStatuses = 501;  // 100 to 599, and aborted
  SeriesCache<Counter> byRoute_;
};

// What the proxy counts besides.
struct ProxyMetrics : ServerMetrics {
  ProxyMetrics();

  Family<Counter>& interceptions;  // verdict, profile, source
  Family<Counter>& cache;          // result: hit, miss
  Counter& tarballBytes;           // bytes of tarballs handed on to clients
  Histogram& extractSeconds;       // unpacking, where it runs apart from the scan
  Histogram& scanSeconds;          // judging a tarball: unpacking and scanning

  // The interceptions counter of a decision; the profile is the proxy's
  // one and the same on every call.
  Counter& Interception(const std::string& verdict, const std::string& profile, const std::string& source);
  Counter& CacheLookup(bool hit);

 private:
  SeriesCache<Counter> byDecision_;
  SeriesCache<Counter> byLookup_;
};

// Passes everything on to the wrapped writer, noting the status.
class StatusWriter : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  bool Flush() override { return inner_.Flush(); }
  void Abort() override {
    aborted_ = true;
    inner_.Abort();
  }
  // The status sent; 200 when the handler wrote nothing at all, "aborted"
  // when it gave up.
  std::string Status() const;
  // The same as a number, 0 for aborted.
  int Code() const { return aborted_ ? 0 : status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  bool aborted_ = false;
};

// Serves the registry's text at /metrics.
void ServeMetrics(const Registry& reg, http::ResponseWriter& w);

// Seconds since start, for the histograms.
double SecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace quenlatch::observe
