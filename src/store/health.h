#pragma once

#include "http/server.h"
#include "store/store.h"

namespace quenlatch::store {

// The answer to GET /healthz: 200 and one compact JSON line,
// {"status":"ok","store":"<kind or address>","store_state":"ok|up|down"}.
// A server whose shared store is down still answers requests (scanning
// as on a miss), so it stays "ok" and only the store's state says down.
void WriteHealth(http::ResponseWriter& w, Store& s);

}  // namespace quenlatch::store
