#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"
#include "http/url.h"

// The HTTP client for upstream traffic, on libcurl. Connections are reused
// across requests and threads; proxies come from HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY (or their lower-case forms), and loopback is never proxied.
namespace quenlatch::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;                       // sent as given; an empty value is sent empty
  io::Reader* body = nullptr;            // streamed upstream when set
  int64_t bodyLength = -1;               // -1: unknown, sent chunked
  std::chrono::milliseconds timeout{0};  // for the whole exchange; 0: none
  bool followRedirects = false;
  std::function<bool()> cancelled;  // polled; true abandons the exchange
};

struct ClientResponse {
  int status = 0;
  Headers headers;
};

struct ClientOutcome {
  Status error;  // transport failure, time limit, or a callback's stop
  bool headReceived = false;
  bool stopped = false;  // a callback asked to stop
  Status bodyError;      // the request body could not be read: the caller's fault, not the upstream's
};

// Whether requests to the URL go straight to its host: no HTTP proxy from
// the environment applies to it.
bool Direct(const URL& u);

// Performs the exchange on the calling thread. A pooled connection that
// holds bytes nobody asked for is never reused: they would be taken for
// the answer to this request. onHead gets the final
// answer's status and headers once, before any body; onData gets the body
// in pieces. Either returns false to stop the exchange.
ClientOutcome Do(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& onHead,
                 const std::function<bool(std::string_view)>& onData);

}  // namespace quenlatch::http
