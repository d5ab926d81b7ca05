#pragma once

#include <string>

#include "base/io.h"
#include "engine/engine.h"
#include "http/headers.h"
#include "http/server.h"

namespace quenlatch::proxy {

// Whether a header never passes from the upstream to npm: connection-level
// headers ("Connection", "Keep-Alive", "Transfer-Encoding", "TE",
// "Trailer", "Upgrade") and every "Proxy-*".
bool IsDroppedHeader(const std::string& name);

// Sends the upstream's status and headers, without the dropped ones. The
// body is the caller's to write.
void WriteAllowHead(http::ResponseWriter& w, int status, const http::Headers& headers);

// The upstream's answer as it came: status, headers (without the dropped
// ones) and the body copied until it ends.
void WriteAllowResponse(http::ResponseWriter& w, int status, const http::Headers& headers, io::Reader& body);

// Refuses the download: 403 with a compact JSON body of reason, report_id,
// risk, signals and status "BLOCKED". The reason is the given one, else the
// report's summary, else "blocked by security policy".
void WriteBlockResponse(http::ResponseWriter& w, const engine::ScanResult* result, const std::string& reason);

// The block body alone.
std::string BlockBody(const engine::ScanResult* result, const std::string& reason);

}  // namespace quenlatch::proxy
