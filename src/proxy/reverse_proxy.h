#pragma once

#include <optional>

#include "http/client.h"
#include "http/server.h"
#include "http/url.h"

namespace quenlatch::proxy {

// Passes requests through to one upstream: its scheme and host, its path
// joined with the request's, its query before the request's. Connection
// headers are dropped both ways, the client's address is appended to
// X-Forwarded-For, and bodies stream in both directions. An upstream that
// cannot be reached gets "http: proxy error: ..." in the "[proxy] " log and
// a 502 with an empty body.
class ReverseProxy {
 public:
  explicit ReverseProxy(http::URL upstream) : upstream_(std::move(upstream)) {}
  void Serve(http::ResponseWriter& w, http::Request& r) const;
  // The same exchange carried out by the server itself, when the request
  // and the upstream allow it (see http::Relay).
  std::optional<http::Relay> Relay(const http::Request& r) const;

  // The upstream URL for a request: exposed for tests.
  std::string targetURL(const http::Request& r) const;

  // The request as it goes upstream, for a GET without a body that the
  // caller carries out itself.
  http::ClientRequest Outgoing(const http::Request& r) const;
  // Drops the connection's own headers from an answer, as the pass-through
  // does before the client sees it.
  static void EditAnswer(http::Headers& h);

 private:
  http::URL targetParts(const http::Request& r) const;
  // The request's headers as they go upstream.
  static http::Headers forwardHeaders(const http::Request& r);

  http::URL upstream_;
};

}  // namespace quenlatch::proxy
