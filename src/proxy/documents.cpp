#include "proxy/documents.h"

#include <algorithm>
#include <cctype>

#include "http/client.h"
#include "proxy/respond.h"
#include "proxy/server.h"
#include "proxy/sniff.h"
#include "proxy/tarball.h"

namespace quenlatch::proxy {
namespace {

// Where the public registry's documents point tarballs, besides the
// upstream itself.
const std::vector<std::string> kRegistryPrefixes = {
    "https://registry.npmjs.org/", "http://registry.npmjs.org/", "https://registry.yarnpkg.com/",
    "http://registry.yarnpkg.com/"};

// A host as a client may address the proxy: a name or address and a port,
// nothing that could leave a JSON string.
bool plainHost(const std::string& host) {
  // An empty Host is refused as well, so a rewritten URL never lacks a host.
  if (host.empty()) return false;
  for (char c : host) {
    // Brackets and colons admit IPv6 literals and ports. Quotes, backslashes and spaces are
    // excluded, so the host can be pasted inside a JSON string.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' &&
        c != ']')
      return false;
  }
  return true;
}

bool isJSON(const http::Headers& headers) {
  return headers.Get("Content-Type").find("json") != std::string::npos;
}

}  // namespace

// "/@types%2fnode" has no '/' after the leading one and passes as scoped, while "/express/4.0.0"
// has one slash unscoped and fails. "/" is too short to be a document.
bool IsDocumentRequest(const http::Request& r) {
  if (r.method != "GET" || IsTarballURL(r.path) || r.path.size() < 2) return false;
  const std::string_view p = std::string_view(r.path).substr(1);
  if (p.rfind("-/", 0) == 0) return false;  // the registry's own endpoints
  const size_t slashes = static_cast<size_t>(std::count(p.begin(), p.end(), '/'));
  return p[0] == '@' ? slashes <= 1 : slashes == 0;
}

// A textual scan, not a JSON parse. An escaped "\"tarball\"" inside another string never matches,
// since a backslash stands before its closing quote. Spaces, tabs, newlines and colons between key
// and value are skipped, and only the first prefix that matches is replaced.
std::string RewriteTarballURLs(std::string_view doc, const std::vector<std::string>& from,
                               const std::string& to) {
  constexpr std::string_view kKey = "\"tarball\"";
  std::string out;
  out.reserve(doc.size());
  size_t pos = 0;
  for (;;) {
    const size_t key = doc.find(kKey, pos);
    if (key == std::string_view::npos) break;
    size_t v = key + kKey.size();
    while (v < doc.size() &&
           (doc[v] == ' ' || doc[v] == ':' || doc[v] == '\t' || doc[v] == '\n' || doc[v] == '\r'))
      ++v;
    out.append(doc.substr(pos, v - pos));
    pos = v;
    // A value that is not a string, such as the number 1, or input ending after the key, is copied
    // as it is, and the search resumes from there.
    if (v >= doc.size() || doc[v] != '"') continue;
    out.push_back('"');
    pos = v + 1;
    for (const std::string& prefix : from) {
      if (doc.substr(pos, prefix.size()) == prefix) {
        out.append(to);
        pos += prefix.size();
        break;
      }
    }
  }
  // Everything after the last match, or the whole document when no key matched, is copied
  // unchanged.
  out.append(doc.substr(pos));
  return out;
}

bool ServeDocument(http::ResponseWriter& w, http::Request& r, const http::URL& upstream) {
  http::ClientRequest fetch;
  http::URL u = upstream;
  u.rawPath = r.rawPath;
  u.rawQuery = r.rawQuery;
  fetch.url = u.String();
  // Only these client headers go upstream; the client's Accept-Encoding is replaced by identity.
  for (const char* name : {"Accept", "User-Agent", "Authorization", "If-None-Match", "If-Modified-Since"}) {
    const std::string v = r.headers.Get(name);
    if (!v.empty()) fetch.headers.Set(name, v);
  }
  fetch.headers.Set("Accept-Encoding", "identity");  // the text is edited on its way
  fetch.timeout = kFetchTimeout;
  fetch.followRedirects = true;
  fetch.cancelled = r.clientGone;

  http::ClientResponse head;
  bool passing = false;
  bool download = false;  // left for the caller to judge
  bool tooLong = false;
  std::string body;
  http::ClientOutcome out = http::Do(
      fetch,
      [&](const http::ClientResponse& h) {
        head = h;
        // Whether to pass is decided from the head alone: any status but 200, a non-JSON type, any
        // Content-Encoding, or a Host that plainHost refuses.
        passing = h.status != 200 || !isJSON(h.headers) || !h.headers.Get("Content-Encoding").empty() ||
                  !plainHost(r.host);
        // Returning false ends the fetch before any head is written, so the caller can still
        // answer the request itself.
        if (passing && DownloadStatus(h.status)) {
          download = true;
          return false;
        }
        if (passing) WriteAllowHead(w, h.status, h.headers);
        return true;
      },
      [&](std::string_view chunk) {
        // A failed write to the client returns false and stops the fetch.
        if (passing) return w.Write(chunk);
        tooLong = body.size() + chunk.size() > static_cast<size_t>(kMaxTarballBytes);
        if (!tooLong) body.append(chunk);
        return !tooLong;
      });
  if (download) return false;
  if (!out.headReceived) {
    http::WriteError(w, "upstream error", 502);
    return true;
  }
  if (passing) {
    // The head has already gone out, so a broken transfer can only abort the connection.
    if (!out.error.ok()) w.Abort();
    return true;
  }
  if (!out.error.ok()) {
    http::WriteError(w, tooLong ? "package document too large" : "read error", 502);
    return true;
  }
  // A body that starts like an archive is handed back for judging rather than served as a
  // document.
  if (ClassifyStart(body, true) == BodyStart::kArchive) return false;

  std::vector<std::string> from = kRegistryPrefixes;
  // The upstream's own URL gets a trailing slash so that it matches only whole path segments.
  from.push_back(upstream.String() + (upstream.String().ends_with("/") ? "" : "/"));
  const std::string rewritten = RewriteTarballURLs(body, from, "http://" + r.host + "/");
  // The rewritten text is what is scanned, because that is what the client would receive.
  if (BlockScan scan{http::Headers{}}; !scan.Clean(rewritten)) return false;
  // Rewriting changes the length, so the upstream's Content-Length is removed before the new one
  // is set.
  head.headers.Del("Content-Length");
  head.headers.Set("Content-Length", std::to_string(rewritten.size()));
  io::MemoryReader reader(rewritten);
  WriteAllowResponse(w, head.status, head.headers, reader);
  return true;
}

}  // namespace quenlatch::proxy
