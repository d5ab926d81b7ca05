/*
 * Implements the doctor checks, each returning a Check made by ok or problem that Format turns
 * into one printed line. Network checks go through probe, a GET with a time limit that yields the
 * status or the transport error and can keep the start of the body. CheckNpm fills proxyURL, which
 * a caller can then pass to CheckRefusal. The other checks stand alone, reading the configuration
 * file, the state directory, the store or the feed index.
 */
#include "doctor/checks.h"

#include <unistd.h>

#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "config/config.h"
#include "feed/index.h"
#include "http/client.h"
#include "json/decode.h"
#include "json/value.h"
#include "policy/allow.h"
#include "process/process.h"
#include "proxy/refusal_sample.h"
#include "proxy/shared_lists.h"
#include "state/state.h"
#include "store/store.h"
#include "trust/settings.h"

namespace quenlatch::doctor {
namespace {

// Each probe gives up after ten seconds, so a silent host cannot hang the doctor.
constexpr std::chrono::seconds kProbeTimeout{10};
// Seven days in seconds: 604800.
constexpr int64_t kFeedMaxAge = 7 * 86400;
// Top-level keys of the configuration file, this program's own and those of
// the optional capabilities.
constexpr std::string_view kKnownKeys[] = {"threshold", "workers", "rules",  "proxy", "cache",
                                           "allow",     "profile", "listen", "store", "trust"};

Check ok(std::string name, std::string detail) { return {std::move(name), true, std::move(detail), ""}; }
Check problem(std::string name, std::string detail, std::string fix) {
  return {std::move(name), false, std::move(detail), std::move(fix)};
}

// Only trailing newlines, carriage returns and spaces go, so npm's output loses its final newline.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A GET with a time limit; the status, or the transport error.
Result<int> probe(const std::string& url, std::string* body = nullptr) {
  // Any status counts as an answer, even 404 or 500; only getting no head at all is an error.
  http::ClientRequest req;
  req.url = url;
  req.timeout = kProbeTimeout;
  int status = 0;
  http::ClientOutcome out = http::Do(
      req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        // Appends while under 65536 bytes, so the body can pass that size by at most one chunk.
        if (body != nullptr && body->size() < 65536) body->append(chunk);
        return true;
      });
  // Without a head, the client's error is returned, or "no answer" when the client reported none.
  if (!out.headReceived) return !out.error.ok() ? out.error.error() : Error("no answer");
  return status;
}

}  // namespace

std::string Format(const Check& c) {
  // Both labels are nine characters wide, so the names line up in a column.
  std::string line = std::string(c.ok ? "ok       " : "problem  ") + c.name + ": " + c.detail;
  if (!c.ok && !c.fix.empty()) line += "; fix: " + c.fix;
  return line + "\n";
}

Check CheckNpm(std::string& proxyURL) {
  Result<std::string> registry = process::CaptureOutput({"npm", "config", "get", "registry"});
  if (!registry)
    return problem("npm", "cannot ask npm for its settings (" + registry.error().message() + ")",
                   "install npm, or put it on PATH");
  Result<std::string> proxy = process::CaptureOutput({"npm", "config", "get", "proxy"});
  const std::string p = proxy ? trim(*proxy) : "";
  // The words null and undefined count as no proxy.
  proxyURL = p == "null" || p == "undefined" ? "" : p;
  const std::string r = trim(*registry);
  if (proxyURL.empty()) {
    return problem("npm", "not pointed at a proxy (registry " + r + ", no proxy)",
                   "run `quenlatch proxy run`, or install through `quenlatch proxy wrap -- npm install ...`");
  }
  if (!r.starts_with("http://")) {
    return problem("npm", "registry " + r + " is not plain HTTP: downloads would pass the proxy unread",
                   "run `quenlatch proxy setup`");
  }
  const std::string base = proxyURL.ends_with("/") ? proxyURL.substr(0, proxyURL.size() - 1) : proxyURL;
  if (Result<int> status = probe(base + "/healthz"); !status) {
    return problem("npm", "proxy " + proxyURL + " does not answer (" + status.error().message() + ")",
                   "start it (`quenlatch proxy run`), or point npm back with `quenlatch proxy tear`");
  }
  return ok("npm", "registry " + r + " through proxy " + proxyURL + ", which answers");
}

std::vector<std::string> UnknownConfigKeys(const std::string& text) {
  std::vector<std::string> unknown;
  Result<json::Value> doc = json::Parse(text);
  // Text that does not parse, or is not an object, yields no unknown keys; CheckConfig reports
  // decode failures through config::Load instead.
  if (!doc || doc->kind != json::Value::Kind::kObject) return unknown;
  for (const json::Member& m : doc->members) {
    bool known = false;
    // A member is known when it matches any entry of kKnownKeys by json::KeyMatches.
    for (std::string_view k : kKnownKeys) known = known || json::KeyMatches(m.key, k);
    if (!known) unknown.push_back(m.key);
  }
  return unknown;
}

Check CheckConfig() {
  const std::string path = state::ConfigPath();
  Result<std::string> text = fs::ReadFile(path);
  if (!text) {
    // A missing file is fine because defaults apply; any other read error is a problem.
    if (text.error().Is(std::errc::no_such_file_or_directory))
      return ok("config", "no " + path + "; defaults apply");
    return problem("config", text.error().message(), "make " + path + " readable");
  }
  // config::Load reads the file again by path; the text read above is used only for the key and
  // entry checks below.
  if (Result<config::FileConfig> c = config::Load(path); !c) {
    return problem("config", path + " does not decode (" + c.error().message() + "), so none of it applies",
                   "correct the file");
  }
  std::string issues;
  // Unknown keys, allow-list problems and trust problems are joined with commas into one problem
  // detail.
  for (const std::string& key : UnknownConfigKeys(*text))
    issues += (issues.empty() ? "" : ", ") + ("unknown key \"" + key + "\"");
  Result<json::Value> doc = json::Parse(*text);
  for (const std::string& p : policy::DecodeAllow(*doc).problems) issues += (issues.empty() ? "" : ", ") + p;
  for (const std::string& p : trust::DecodeSettings(*doc).problems) issues += (issues.empty() ? "" : ", ") + p;
  if (!issues.empty()) return problem("config", path + ": " + issues, "correct or remove those entries");
  return ok("config", path + " decodes");
}

Check CheckTrust(const std::string& storeURL) {
  const trust::Settings local = trust::LoadSettings(state::ConfigPath()).settings;
  // A file store shares nothing, so only the configuration's settings matter.
  if (store::IsFileURL(storeURL)) {
    if (!local.Active()) return ok("trust", "off (no \"trust\" in the configuration)");
    return ok("trust", trust::Describe(local) + " (no shared store: the configuration's alone)");
  }
  store::Options opts;
  opts.url = storeURL;
  Result<std::unique_ptr<store::Store>> st = store::Open(opts);
  // A store that fails to open takes the same path as a failed read, with the open error as the
  // message.
  Result<std::optional<std::string>> text =
      st ? (*st)->LoadShared(proxy::kSharedTrust) : Result<std::optional<std::string>>(st.error());
  if (!text) {
    return problem("trust",
                   trust::Describe(local) + " from the configuration; the fleet's settings could not be read (" +
                       text.error().message() + ")",
                   "check that the store answers (`quenlatch store status`)");
  }
  const std::string where = (*st)->Describe();
  // The store answers but shares no settings, so the configuration's settings stand alone.
  if (!*text) return ok("trust", trust::Describe(local) + " (the fleet shares none on " + where + ")");
  Result<json::Value> doc = json::Parse(**text);
  if (!doc) {
    return problem("trust",
                   trust::Describe(local) + " from the configuration; the fleet's settings on " + where +
                       " are unreadable (" + doc.error().message() + ")",
                   "share them again with `quenlatch store push`");
  }
  const trust::Settings fleet = trust::DecodeSettings(*doc).settings;
  const std::vector<std::string> tightened = trust::Tightened(local, fleet);
  // The detail describes, per key, the stricter of both settings; tightened names the keys where
  // the fleet's won. Either way the check is ok.
  std::string detail = trust::Describe(trust::Stricter(local, fleet));
  if (tightened.empty()) return ok("trust", detail + " (the fleet's on " + where + " tightens nothing)");
  detail += " (tightened by the fleet on " + where + ": ";
  for (size_t i = 0; i < tightened.size(); ++i) detail += (i ? ", " : "") + tightened[i];
  return ok("trust", detail + ")");
}

Check CheckStateDir() {
  const std::string dir = state::Dir();
  const std::string fix = "make " + dir + " writable, or set QUENLATCH_HOME to a directory that is";
  if (Status err = fs::MkdirAll(dir); !err.ok()) return problem("state", err.error().message(), fix);
  // The process id in the name keeps two doctor runs at once from writing the same file.
  const std::string probePath = path::Join(dir, ".doctor-" + std::to_string(::getpid()));
  if (Status err = fs::WriteFile(probePath, "ok"); !err.ok()) return problem("state", err.error().message(), fix);
  ::unlink(probePath.c_str());
  return ok("state", dir + " is writable");
}

Check CheckUpstream(const std::string& upstream) {
  // Any HTTP status counts as an answer, as probe reports.
  Result<int> status = probe(upstream);
  if (!status) {
    return problem("upstream", upstream + " does not answer (" + status.error().message() + ")",
                   "check the network, or set proxy.upstream in the configuration file");
  }
  return ok("upstream", upstream + " answers (status " + std::to_string(*status) + ")");
}

Check CheckFeed(int64_t now) {
  Result<feed::Index> index = feed::Load(feed::IndexPath());
  if (!index) {
    if (index.error().Is(std::errc::no_such_file_or_directory)) {
      return problem("feed", "no known-malicious list", "run `quenlatch feed update`");
    }
    return problem("feed", index.error().message(), "run `quenlatch feed update`");
  }
  const std::string detail =
      std::to_string(index->records()) + " records, updated " + feed::DescribeAge(index->updated(), now);
  // Example: a list updated eight days ago gives 691200 seconds, more than 604800, so a problem
  // whose detail still shows the count and age.
  if (now - index->updated() > kFeedMaxAge) return problem("feed", detail, "run `quenlatch feed update`");
  return ok("feed", detail);
}

Check CheckRefusal(const std::string& proxyURL) {
  if (proxyURL.empty()) {
    return problem("refusal", "no proxy to test",
                   "start one (`quenlatch proxy run`) or name it with -proxy URL");
  }
  std::string body;
  const std::string base = proxyURL.ends_with("/") ? proxyURL.substr(0, proxyURL.size() - 1) : proxyURL;
  // The body is kept so the refusal can be checked for the BLOCKED marker.
  Result<int> status = probe(base + std::string(proxy::kSelfTestPath), &body);
  if (!status) {
    return problem("refusal",
                   "the proxy at " + proxyURL + " does not answer (" + status.error().message() + ")",
                   "start it (`quenlatch proxy run`), or point npm back with `quenlatch proxy tear`");
  }
  // A 403 alone is not enough: the body must hold the exact text "status":"BLOCKED" with no
  // spaces, so a 403 from some other server fails.
  if (*status != 403 || body.find("\"status\":\"BLOCKED\"") == std::string::npos) {
    return problem("refusal",
                   "the proxy at " + proxyURL + " did not refuse the built-in test package (status " +
                       std::to_string(*status) + ")",
                   "check that it is quenlatch, its threshold and its allow-list");
  }
  return ok("refusal", "the proxy at " + proxyURL + " refused the built-in test package");
}

}  // namespace quenlatch::doctor
