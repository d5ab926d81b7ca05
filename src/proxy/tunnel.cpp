#include "proxy/tunnel.h"

#include "base/log.h"
#include "http/server.h"

namespace quenlatch::proxy {

void RefuseTunnel(http::ResponseWriter& w, const http::Request& r) {
  log::Line("refused CONNECT " + r.host + ": an HTTPS tunnel cannot be scanned");
  w.Header().Set("Connection", "close");
  http::WriteError(w,
                   "quenlatch: refused HTTPS tunnel to " + r.host +
                       ": packages fetched through it could not be scanned. Point the client's registry "
                       "at the proxy over plain HTTP (quenlatch proxy wrap -- <command> does this for npm, "
                       "pnpm and yarn).",
                   403);
}

}  // namespace quenlatch::proxy
