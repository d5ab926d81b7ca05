/*
 * Handles the scan API's routes. Both scan endpoints go through scanAndSave, which reads the JSON
 * body, runs the engine on the named path and saves the report and its findings. It answers every
 * error itself and then returns nothing, so its callers only stop; they differ only in the JSON
 * they write. The report and findings routes load by the router's id parameter from the configured
 * store, and the health route hands its answer to the store.
 */
#include <optional>

#include "api/body.h"
#include "api/server.h"
#include "base/log.h"
#include "engine/pipeline.h"
#include "json/decode.h"
#include "json/value.h"
#include "json/writer.h"
#include "report/findings.h"
#include "report/store.h"
#include "store/health.h"

namespace quenlatch::api {
namespace {

// The path a scan request names; "" when absent or null. Sets tooLarge
// for a body past the limit.
Result<std::string> scanPath(http::Request& r, bool& tooLarge) {
  detail::FirstValue first = detail::ReadFirstValue(*r.body);
  // tooLarge is copied before the error check because an oversized body also comes with a parse
  // result, often an error, and the caller must see both.
  tooLarge = first.tooLarge;
  Result<json::Value>& doc = first.value;
  if (!doc) return doc.error();
  std::string path;
  // "path" is the only key passed. The callback fills path, and path stays "" when the callback
  // does not fill it, which scanAndSave answers with 400.
  Status err = json::DecodeObject(*doc, "request", {"path"}, [&](size_t, const json::Value& v) {
    return json::DecodeString(v, "path", path);
  });
  if (!err.ok()) return err.error();
  return path;
}

void writeJSON(http::ResponseWriter& w, const json::Writer& out) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.str() + "\n");
}

// The steps both scan endpoints share; nothing when an error was answered.
std::optional<engine::ScanResult> scanAndSave(http::ResponseWriter& w, http::Request& r, const Config& cfg) {
  bool tooLarge = false;
  Result<std::string> path = scanPath(r, tooLarge);
  // tooLarge is checked before the parse error, so an unfinished value past kMaxBody, such as a
  // body of 2 MiB of '[' ending as "unexpected end", answers 413 rather than 400.
  if (tooLarge) {
    http::WriteError(w, "request body too large", 413);
    return std::nullopt;
  }
  if (!path) {
    http::WriteError(w, "invalid request body", 400);
    return std::nullopt;
  }
  if (path->empty()) {
    http::WriteError(w, "path is required", 400);
    return std::nullopt;
  }
  Result<engine::ScanResult> result =
      engine::RunScan(*path, {.workers = cfg.workers, .findings = true, .engine = cfg.engine});
  if (!result) {
    http::WriteError(w, "scan error: " + result.error().message(), 500);
    return std::nullopt;
  }
  // A shared store that is down has logged its outage once already.
  if (Status err = cfg.store->SaveReport(*result->report); !err.ok() && !store::IsUnavailable(err.error()))
    log::Line("api: save report: " + err.error().message());
  // A failed save is only logged. The client still gets the scan result and its report id, even
  // when that report cannot be loaded later.
  if (Status err = cfg.store->SaveFindings(result->report->id, {result->findings, result->findingsOmitted});
      !err.ok() && !store::IsUnavailable(err.error()))
    log::Line("api: save findings: " + err.error().message());
  return std::move(*result);
}

}  // namespace

void Server::handleScan(http::ResponseWriter& w, http::Request& r) {
  std::optional<engine::ScanResult> result = scanAndSave(w, r, cfg_);
  if (!result) return;
  json::Writer out;
  report::Write(out, *result->report);
  writeJSON(w, out);
}

// Answers with a summary of the scan, namely its status, the report id and the score, instead of
// the full report.
void Server::handleScanInstall(http::ResponseWriter& w, http::Request& r) {
  std::optional<engine::ScanResult> result = scanAndSave(w, r, cfg_);
  if (!result) return;
  json::Writer out;
  out.BeginObject();
  out.Key("action");
  out.String(result->status);
  out.Key("report_id");
  out.String(result->report->id);
  out.Key("risk");
  out.Int(result->score);
  out.EndObject();
  writeJSON(w, out);
}

void Server::handleReport(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.params["id"];
  if (id.empty()) return http::WriteError(w, "report id required", 400);
  Result<report::Report> rep = cfg_.store->LoadReport(id);
  // Any failure to load, not only a missing report, answers 404.
  if (!rep) return http::WriteError(w, "report not found", 404);
  json::Writer out;
  report::Write(out, *rep);
  writeJSON(w, out);
}

void Server::handleFindings(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.params["id"];
  if (id.empty()) return http::WriteError(w, "report id required", 400);
  Result<report::Findings> found = cfg_.store->LoadFindings(id);
  if (!found) return http::WriteError(w, "findings not found", 404);
  json::Writer out;
  out.BeginObject();
  out.Key("report_id");
  out.String(id);
  report::WriteFindings(out, *found);
  out.EndObject();
  writeJSON(w, out);
}

void Server::handleHealth(http::ResponseWriter& w, http::Request&) { store::WriteHealth(w, *cfg_.store); }

}  // namespace quenlatch::api
