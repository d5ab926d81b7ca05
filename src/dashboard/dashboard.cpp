#include "dashboard/dashboard.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "http/url.h"
#include "json/value.h"
#include "json/writer.h"
#include "report/findings.h"
#include "report/report.h"

namespace quenlatch::dashboard {
namespace {

constexpr std::string_view kRoot = "/ui/";
constexpr std::string_view kData = "/ui/api/";
// A page of the list: enough to fill a few screens, few enough to draw at
// once.
constexpr int64_t kDefaultRows = 200;
constexpr int64_t kMaxRows = 1000;

// Every answer of the page: nothing but its own files may run or load,
// nothing may frame it, and no address leaks to another site.
void secure(http::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy",
                 "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("Cache-Control", "no-store");
}

void writeJSON(http::ResponseWriter& w, const json::Writer& out) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.str() + "\n");
}

std::map<std::string, std::string> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    std::optional<std::string> k = http::PercentDecode(key), v = http::PercentDecode(value);
    if (k && v) out[*k] = *v;
  }
  return out;
}

int64_t number(const std::map<std::string, std::string>& q, const std::string& key, int64_t fallback) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  return *end == '\0' ? v : fallback;
}

bool matches(const observe::Decision& d, const std::string& verdict, const std::string& package, int64_t since) {
  if (!verdict.empty() && d.verdict != verdict) return false;
  if (!package.empty() && d.package.find(package) == std::string::npos) return false;
  return d.time >= since;
}

// Names a line of the list for the page's next request: where the list
// stood when its first page was read.
std::string lineMark(std::string_view line) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : line) h = (h ^ c) * 1099511628211ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 15];
  return out;
}

// A page of the list, newest first: at most limit matching decisions. The
// page's "more" comes back with the mark of the list's newest line when it
// first asked (anchor) and how far below that line it got (from): the
// decisions recorded since then push the old ones down, and counting from
// the anchor neither repeats nor skips any.
void serveDecisions(const Sources& src, http::ResponseWriter& w, const http::Request& r) {
  const auto q = parseQuery(r.rawQuery);
  const std::string verdict = q.count("verdict") ? q.at("verdict") : "";
  const std::string package = q.count("package") ? q.at("package") : "";
  const int64_t since = number(q, "since", 0);
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(number(q, "limit", kDefaultRows), 0, kMaxRows));
  const std::string anchorAsked = q.count("anchor") ? q.at("anchor") : "";
  const size_t from = static_cast<size_t>(std::clamp<int64_t>(number(q, "from", 0), 0, observe::kRecentDecisions));
  const bool filtered = !verdict.empty() || !package.empty() || since > 0;

  std::vector<observe::Decision> page;
  std::string anchor = anchorAsked;
  bool anchored = anchorAsked.empty();  // without one, the newest line is the anchor
  size_t below = 0;                     // lines seen from the anchor on
  std::optional<size_t> next;           // where the next page starts, when there is more
  size_t total = 0;
  if (src.decisions) {
    Result<size_t> held = src.decisions->Visit(0, [&](std::string_view line) {
      if (!anchored) {
        if (lineMark(line) != anchorAsked) return true;
        anchored = true;
      }
      if (anchor.empty()) anchor = lineMark(line);
      const size_t at = below++;
      if (at < from) return true;
      if (page.size() == limit) {
        // One more that matches says there is a next page.
        Result<observe::Decision> d = observe::DecodeDecision(line);
        if (d && (!filtered || matches(*d, verdict, package, since))) {
          next = at;
          return false;
        }
        return true;
      }
      // The list holds whatever a store gave back: decoded and written
      // again rather than passed on as it came.
      Result<observe::Decision> d = observe::DecodeDecision(line);
      if (d && (!filtered || matches(*d, verdict, package, since))) page.push_back(std::move(*d));
      return true;
    });
    if (!held) return http::WriteError(w, "recent decisions unavailable", 503);
    total = *held;
  }
  // An anchor no longer in the list: everything after it went too.
  json::Writer out;
  out.BeginObject();
  out.Key("decisions");
  out.BeginArray();
  if (anchored)
    for (const observe::Decision& d : page) observe::WriteDecision(out, d);
  out.EndArray();
  out.Key("total");
  out.Int(static_cast<int64_t>(total));
  out.Key("anchor");
  out.String(anchor);
  out.Key("next");
  if (anchored && next) {
    out.Int(static_cast<int64_t>(*next));
  } else {
    out.Null();
  }
  out.EndObject();
  writeJSON(w, out);
}

void serveReport(const Sources& src, http::ResponseWriter& w, const std::string& id) {
  Result<report::Report> rep = src.store->LoadReport(id);
  if (!rep) return http::WriteError(w, "report not found", 404);
  json::Writer out;
  out.BeginObject();
  out.Key("report");
  report::Write(out, *rep);
  // A report kept before findings were located has none: an empty list.
  Result<report::Findings> found = src.store->LoadFindings(id);
  report::WriteFindings(out, found ? *found : report::Findings{});
  out.EndObject();
  writeJSON(w, out);
}

void serveAllow(const Sources& src, http::ResponseWriter& w) {
  std::vector<std::string> local = src.allow ? src.allow() : std::vector<std::string>{};
  std::vector<std::string> shared;
  if (Result<std::optional<std::string>> text = src.store->LoadShared("allow"); text && *text) {
    if (Result<json::Value> doc = json::Parse(**text); doc && doc->kind == json::Value::Kind::kArray) {
      for (const json::Value& e : doc->elements)
        if (e.kind == json::Value::Kind::kString) shared.push_back(e.text);
    }
  }
  json::Writer out;
  out.BeginObject();
  out.Key("local");
  out.BeginArray();
  for (const auto& e : local) out.String(e);
  out.EndArray();
  out.Key("shared");
  out.BeginArray();
  for (const auto& e : shared) out.String(e);
  out.EndArray();
  out.EndObject();
  writeJSON(w, out);
}

void serveStatus(const Sources& src, http::ResponseWriter& w) {
  const int64_t updated = src.feedUpdated ? src.feedUpdated() : 0;
  json::Writer out;
  out.BeginObject();
  out.Key("store");
  out.String(src.store->Describe());
  out.Key("store_state");
  out.String(src.store->State());
  out.Key("feed_updated");
  out.Int(updated);
  out.Key("feed_age_seconds");
  if (updated > 0) {
    out.Int(std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)) - updated));
  } else {
    out.Null();
  }
  out.Key("recording");
  out.Bool(src.decisions != nullptr);
  out.EndObject();
  writeJSON(w, out);
}

void serveData(const Sources& src, http::ResponseWriter& w, const http::Request& r) {
  const std::string_view rest = std::string_view(r.path).substr(kData.size());
  if (rest == "decisions") return serveDecisions(src, w, r);
  if (rest == "allow") return serveAllow(src, w);
  if (rest == "status") return serveStatus(src, w);
  for (std::string_view prefix : {std::string_view("report/")}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      const std::string id(rest.substr(prefix.size()));
      if (id.empty() || id.find('/') != std::string::npos) break;
      return serveReport(src, w, id);
    }
  }
  http::WriteError(w, "404 page not found", 404);
}

}  // namespace

bool IsDashboardPath(std::string_view path) { return path == "/ui" || path.substr(0, kRoot.size()) == kRoot; }

bool IsAssetPath(std::string_view path) {
  if (path == "/ui") return true;
  for (const Asset& a : Assets())
    if (a.path == path) return true;
  return false;
}

void Serve(const Sources& src, http::ResponseWriter& w, http::Request& r) {
  secure(w);
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return http::WriteError(w, "Method Not Allowed", 405);
  }
  if (r.path == "/ui") {
    w.Header().Set("Location", "/ui/");
    w.WriteHeader(301);
    return;
  }
  for (const Asset& a : Assets()) {
    if (a.path != r.path) continue;
    w.Header().Set("Content-Type", std::string(a.type));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(a.body);
    return;
  }
  if (r.path.substr(0, kData.size()) == kData && src.store != nullptr) return serveData(src, w, r);
  http::WriteError(w, "404 page not found", 404);
}

}  // namespace quenlatch::dashboard
