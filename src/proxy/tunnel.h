#pragma once

#include <string>

#include "http/server.h"

// Requests the proxy cannot inspect are refused at once with 403 and a
// message that names the way round, instead of being passed on.
namespace quenlatch::proxy {

// A CONNECT tunnel carries TLS the proxy cannot read, so whatever came
// through it would be installed unscanned.
void RefuseTunnel(http::ResponseWriter& w, const http::Request& r);

// Whether a forwarded request (absolute form, "GET http://host/...") names
// a host this proxy does not stand for. It stands for the registry: the
// upstream's host and the public registry's own names (which `proxy setup`
// points npm at, whatever the upstream); and for itself: its own port on
// a loopback or local address, or on this machine's name. A request in
// origin form is addressed to the proxy and is never another host's.
bool IsOtherHost(const http::Request& r, const std::string& upstreamHost, int ownPort);

// The answer to a request for another host: the upstream would answer it
// under a name it does not have, and nothing from that host was meant to
// come through the registry's guard.
void RefuseOtherHost(http::ResponseWriter& w, const http::Request& r);

}  // namespace quenlatch::proxy
