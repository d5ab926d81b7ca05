#pragma once

#include <string>
#include <vector>

#include "http/server.h"

namespace quenlatch::http {

// Routes requests by method and path. Patterns are "[METHOD ]/path": a
// segment "{name}" matches any one segment (percent-decoded into
// Request::params), a pattern ending in "/" matches everything below it, and
// GET also serves HEAD. A path that is not in clean form is redirected
// (301) to its clean form, the query kept; a path no pattern knows gets 404
// "404 page not found"; a known path with another method gets 405 and an
// Allow header.
class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::vector<std::string> segments;
    bool subtree = false;
    Handler handler;
  };
  static bool matchPath(const Route& route, const std::vector<std::string>& segments, Request* r);

  std::vector<Route> routes_;
};

// The path with a leading "/", cleaned, keeping a trailing "/".
std::string CleanRequestPath(const std::string& p);

}  // namespace quenlatch::http
