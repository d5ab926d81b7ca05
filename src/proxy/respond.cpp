/*
 * Shapes the proxy's answers to npm. Allowed answers repeat the upstream's status and headers,
 * minus connection-level ones, then copy the body; refusals are a 403 whose JSON body BlockBody
 * builds from the scan result and reason.
 */
#include "engine/decision.h"
#include "proxy/respond.h"

#include <array>
#include <string_view>

#include "json/writer.h"

namespace quenlatch::proxy {
namespace {

constexpr std::array<std::string_view, 6> kDroppedHeaders = {"connection", "keep-alive", "transfer-encoding",
                                                             "te",         "trailer",    "upgrade"};

}  // namespace

bool IsDroppedHeader(const std::string& name) {
  std::string n = name;
  // ASCII-only lowercasing, so "Proxy-Authorization" becomes "proxy-authorization" and is caught
  // by the prefix check.
  for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (n.starts_with("proxy-")) return true;
  for (std::string_view d : kDroppedHeaders) {
    if (n == d) return true;
  }
  return false;
}

void WriteAllowHead(http::ResponseWriter& w, int status, const http::Headers& headers) {
  for (const http::Headers::Field& f : headers.fields()) {
    // Add rather than Set keeps every value of a repeated upstream header.
    if (!IsDroppedHeader(f.name)) w.Header().Add(http::CanonicalKey(f.name), f.value);
  }
  w.WriteHeader(status);
}

void WriteAllowResponse(http::ResponseWriter& w, int status, const http::Headers& headers, io::Reader& body) {
  WriteAllowHead(w, status, headers);
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    // A read error and the end of the body both simply stop, leaving whatever was already written.
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf, *n))) return;  // the client went away
  }
}

std::string BlockBody(const engine::ScanResult* result, const std::string& reason) {
  std::string why = reason;
  // The given reason wins, then the report's summary, then the fixed fallback.
  if (why.empty() && result != nullptr && result->report) why = result->report->summary;
  if (why.empty()) why = "blocked by security policy";

  json::Writer w;
  w.BeginObject();
  w.Key("reason");
  w.String(why);
  w.Key("report_id");
  // An empty string when there is no result or no report.
  w.String(result != nullptr && result->report ? result->report->id : "");
  w.Key("risk");
  w.Int(result != nullptr ? result->score : 0);
  w.Key("signals");
  // A report read back from the cache may have no list at all.
  const bool listed = result != nullptr && (!result->report || result->report->signals.has_value());
  if (listed) {
    w.BeginArray();
    for (const types::Signal& s : result->signals) report::WriteSignal(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("status");
  w.String(engine::RatingWord(engine::Rating::kBlocked));
  w.EndObject();
  return w.take();
}

void WriteBlockResponse(http::ResponseWriter& w, const engine::ScanResult* result,
                        const std::string& reason) {
  w.Header().Set("Content-Type", "application/json");
  // The status goes before the body, as the writer needs.
  w.WriteHeader(403);
  w.Write(BlockBody(result, reason));
}

}  // namespace quenlatch::proxy
