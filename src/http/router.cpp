/*
 * Dispatches requests to handlers registered by pattern. Handle turns each pattern into a method,
 * path segments and a subtree flag. Serve first redirects unclean paths, then tries the routes in
 * registration order; the first whose path and method fit gets the request with its params filled.
 * Path matches with other methods build the Allow header of a 405; no path match gives 404.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "http/url.h"

namespace quenlatch::http {
namespace {

// Skips the leading slash and keeps empty segments: "/a/b" gives ["a","b"], "/a/" gives ["a",""],
// "/" gives [""], "" gives none.
std::vector<std::string> splitSegments(const std::string& p) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  // HEAD gets the Content-Type but, unlike GET, no link body.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

std::string CleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  const std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string clean = path::Clean(rooted);
  // Puts back a trailing slash lost in cleaning, unless the result is the root.
  if (rooted.back() == '/' && clean != "/") clean += "/";
  return clean;
}

void Router::Handle(const std::string& pattern, Handler handler) {
  Route route;
  std::string p = pattern;
  if (size_t space = p.find(' '); space != std::string::npos) {
    route.method = p.substr(0, space);
    p = p.substr(space + 1);
  }
  // "GET /x/" becomes method GET, subtree, segments ["x"].
  route.subtree = p.back() == '/';
  route.segments = splitSegments(route.subtree ? p.substr(0, p.size() - 1) : p);
  if (p == "/") route.segments.clear();
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matchPath(const Route& route, const std::vector<std::string>& segments, Request* r) {
  // A subtree route "/x/" matches "/x", "/x/" (["x",""]) and "/x/y"; a plain "/x" matches only
  // "/x".
  if (route.subtree ? segments.size() < route.segments.size() : segments.size() != route.segments.size()) {
    return false;
  }
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      std::optional<std::string> value = PercentDecode(segments[i]);
      // An undecodable segment counts as empty, so it fails wildcards and matches only an empty
      // literal.
      if (!value || value->empty()) return false;
      params[want.substr(1, want.size() - 2)] = *value;
    } else if (PercentDecode(segments[i]).value_or("") != want) {
      return false;
    }
  }
  // Params are set only after every segment matched, so a failed route leaves r untouched.
  if (r != nullptr) r->params = std::move(params);
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    const std::string clean = CleanRequestPath(r.rawPath);
    if (clean != r.rawPath) {
      redirect(w, r, r.rawQuery.empty() ? clean : clean + "?" + r.rawQuery);
      return;
    }
  }
  const std::vector<std::string> segments = splitSegments(r.rawPath);
  std::set<std::string> allowed;
  for (const Route& route : routes_) {
    // Tests the path alone; the second call below fills params only once the method fits too.
    if (!matchPath(route, segments, nullptr)) continue;
    const bool methodOK =
        route.method.empty() || route.method == r.method || (route.method == "GET" && r.method == "HEAD");
    if (methodOK) {
      matchPath(route, segments, &r);
      route.handler(w, r);
      return;
    }
    // Only routes with a method get here, since an empty method always fits.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  std::string allow;
  // The set sorts and dedups, so GET and POST routes give "GET, HEAD, POST".
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.Header().Set("Allow", allow);
  WriteError(w, "Method Not Allowed", 405);
}

}  // namespace quenlatch::http
