/*
 * Writes the health reply as one JSON object with a fixed status, the store's description and its
 * live state; State may contact the store before any header is sent.
 */
#include "store/health.h"

#include "json/writer.h"

namespace quenlatch::store {

void WriteHealth(http::ResponseWriter& w, Store& s) {
  json::Writer out;
  out.BeginObject();
  out.Key("status");
  out.String("ok");
  out.Key("store");
  out.String(s.Describe());
  out.Key("store_state");
  out.String(s.State());
  out.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(out.str() + "\n");
}

}  // namespace quenlatch::store
