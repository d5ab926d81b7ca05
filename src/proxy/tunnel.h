#pragma once

#include "http/server.h"

namespace quenlatch::proxy {

// A CONNECT tunnel carries TLS the proxy cannot read, so whatever came
// through it would be installed unscanned: it is refused at once with 403
// and a message that names the way round, instead of being passed on.
void RefuseTunnel(http::ResponseWriter& w, const http::Request& r);

}  // namespace quenlatch::proxy
