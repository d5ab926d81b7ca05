#include "proxy/reverse_proxy.h"

#include <array>
#include <string_view>

#include "base/log.h"
#include "http/client.h"

namespace quenlatch::proxy {
namespace {

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f for each comma-separated token of the header's values.
template <class F>
void forEachToken(const http::Headers& h, std::string_view name, F f) {
  for (const http::Headers::Field& field : h.fields()) {
    if (!http::EqualFold(field.name, name)) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      f(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Removes the connection's own headers: those the Connection header names,
// then the standard ones.
void removeHopHeaders(http::Headers& h) {
  std::vector<std::string> named;
  forEachToken(h, "Connection", [&](std::string_view t) {
    if (!t.empty()) named.emplace_back(t);
  });
  for (const std::string& n : named) h.Del(n);
  for (std::string_view n : kHopHeaders) h.Del(n);
}

std::string joinSlash(const std::string& a, const std::string& b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

// An empty body, for methods that must say they carry none.
class Empty final : public io::Reader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

std::string ReverseProxy::targetURL(const http::Request& r) const { return targetParts(r).String(); }

http::URL ReverseProxy::targetParts(const http::Request& r) const {
  http::URL u = upstream_;
  u.rawPath = joinSlash(upstream_.rawPath, r.rawPath);
  if (upstream_.rawQuery.empty() || r.rawQuery.empty()) {
    u.rawQuery = upstream_.rawQuery + r.rawQuery;
  } else {
    u.rawQuery = upstream_.rawQuery + "&" + r.rawQuery;
  }
  return u;
}

http::Headers ReverseProxy::forwardHeaders(const http::Request& r) {
  http::Headers out = r.headers;
  bool wantTrailers = false;
  forEachToken(r.headers, "Te",
               [&](std::string_view t) { wantTrailers = wantTrailers || http::EqualFold(t, "trailers"); });
  removeHopHeaders(out);
  if (wantTrailers) out.Set("Te", "trailers");
  out.Del("Content-Length");  // the sender states the length it sends
  // Whether a download is an archive shows at its start, and an archive is
  // judged whole: a GET asks for all of it, and gets all of it.
  if (r.method == "GET") {
    out.Del("Range");
    out.Del("If-Range");
  }
  out.Del("Host");
  if (!r.host.empty()) out.Set("Host", r.host);
  std::string forwarded;
  for (const std::string& v : r.headers.Values("X-Forwarded-For"))
    forwarded += (forwarded.empty() ? "" : ", ") + v;
  if (!r.remoteIP.empty()) {
    out.Set("X-Forwarded-For", forwarded.empty() ? r.remoteIP : forwarded + ", " + r.remoteIP);
  }
  return out;
}

std::optional<http::Relay> ReverseProxy::Relay(const http::Request& r) const {
  // A request without a body to an upstream reached directly: anything
  // else (a body to stream up, an HTTP proxy on the way, a protocol
  // upgrade) goes through the HTTP client on a handler thread.
  if ((r.method != "GET" && r.method != "HEAD") || r.hasBody || r.headers.Has("Upgrade")) return std::nullopt;
  const bool tls = upstream_.scheme == "https";
  if ((!tls && upstream_.scheme != "http") || !http::Direct(upstream_)) return std::nullopt;
  http::Relay out;
  out.method = r.method;
  out.tls = tls;
  const http::URL u = targetParts(r);
  out.target = u.rawPath + (u.rawQuery.empty() ? "" : "?" + u.rawQuery);
  if (!http::SplitHostPort(upstream_.host, tls ? "443" : "80", out.host, out.port)) return std::nullopt;
  out.headers = forwardHeaders(r);
  out.editAnswer = removeHopHeaders;
  out.onError = [](const std::string& cause) {
    log::LineWithPrefix("[proxy] ", "http: proxy error: " + cause);
  };
  return out;
}

http::ClientRequest ReverseProxy::Outgoing(const http::Request& r) const {
  http::ClientRequest out;
  out.method = r.method;
  out.url = targetURL(r);
  out.cancelled = r.clientGone;
  out.headers = forwardHeaders(r);
  return out;
}

void ReverseProxy::EditAnswer(http::Headers& h) { removeHopHeaders(h); }

void ReverseProxy::Serve(http::ResponseWriter& w, http::Request& r) const {
  http::ClientRequest out;
  out.method = r.method;
  out.url = targetURL(r);
  out.cancelled = r.clientGone;
  out.headers = forwardHeaders(r);
  Empty empty;
  if (r.hasBody) {
    out.body = r.body;
    out.bodyLength = r.contentLength;
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out.body = &empty;
    out.bodyLength = 0;
  }

  http::ClientOutcome result = http::Do(
      out,
      [&](const http::ClientResponse& head) {
        http::Headers h = head.headers;
        removeHopHeaders(h);
        for (const http::Headers::Field& f : h.fields()) w.Header().Add(f.name, f.value);
        w.WriteHeader(head.status);
        // The head reaches the client with the first piece of the body,
        // in one write; an answer without a body sends it on return.
        return true;
      },
      [&](std::string_view chunk) { return w.Write(chunk) && w.Flush(); });
  if (result.error.ok()) return;
  if (!result.bodyError.ok() && !result.headReceived) {
    // The client's body broke its own framing; the upstream is not at fault.
    http::WriteError(w, "400 Bad Request", 400);
    return;
  }
  if (result.headReceived) {
    w.Abort();  // the body broke off: do not let it pass for whole
    return;
  }
  log::LineWithPrefix("[proxy] ", "http: proxy error: " + result.error.error().message());
  w.WriteHeader(502);
}

}  // namespace quenlatch::proxy
