#include "engine/decision.h"
#include "proxy/trust_gate.h"

#include <chrono>

#include "base/log.h"
#include "proxy/documents.h"
#include "proxy/log.h"
#include "proxy/respond.h"
#include "proxy/sniff.h"
#include "trust/filter.h"
#include "trust/signals.h"

namespace quenlatch::proxy {
namespace {

constexpr int64_t kRefusalRisk = 100;
constexpr int64_t kWarningSeverity = 50;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DocumentCache::Ask askFor(const http::Request& r, std::string rawPath) {
  return {std::move(rawPath), r.headers.Get("Accept"), r.headers.Get("User-Agent"), r.headers.Get("Authorization"),
          r.clientGone};
}

// Where the public registry's documents point tarballs, besides the
// upstream itself.
const std::vector<std::string> kRegistryPrefixes = {
    "https://registry.npmjs.org/", "http://registry.npmjs.org/", "https://registry.yarnpkg.com/",
    "http://registry.yarnpkg.com/"};

bool plainHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return false;
  return true;
}

void answer(http::ResponseWriter& w, const Document& doc, const std::string& body, bool edited) {
  http::Headers headers = doc.headers;
  headers.Del("Content-Length");
  headers.Set("Content-Length", std::to_string(body.size()));
  if (edited) {
    // Validators of the upstream's text do not describe this one.
    headers.Del("ETag");
    headers.Del("Last-Modified");
  }
  io::MemoryReader reader(body);
  WriteAllowResponse(w, doc.status, headers, reader);
}

// Answers 403 with a saved report of the signals; gives the report's id.
std::string refuse(http::ResponseWriter& w, const Policy& policy, store::Store& store, const policy::PackageRef& pkg,
                   const std::string& logName, const trust::Assessment& a) {
  engine::ScanResult result;
  for (const trust::Signal& s : a.signals) {
    types::Signal sig{std::string(s.name), s.sentence,
                      s.action == trust::Action::kBlock ? kRefusalRisk : kWarningSeverity};
    if (s.name == a.refusedBy) {
      result.signals.insert(result.signals.begin(), std::move(sig));
    } else {
      result.signals.push_back(std::move(sig));
    }
  }
  result.score = kRefusalRisk;
  result.status = engine::RatingWord(engine::Rating::kBlocked);
  result.report = report::New(result.signals, result.score, result.status);
  if (Status err = store.SaveReport(*result.report); !err.ok() && !store::IsUnavailable(err.error()))
    log::Line("proxy: save report: " + err.error().message());
  LogIntercept(logName, engine::RatingWord(engine::Rating::kBlocked), result.score, static_cast<int64_t>(result.signals.size()));
  if (policy.ledger) {
    policy.ledger->Checked(false);
    policy.ledger->Note({pkg.String(), engine::RatingWord(engine::Rating::kBlocked), result.score, a.reason, result.report->id});
  }
  WriteBlockResponse(w, &result, a.reason);
  return result.report->id;
}

}  // namespace

std::string DocumentPath(std::string_view name) {
  std::string out = "/";
  for (char c : name) out += c == '/' ? std::string("%2f") : std::string(1, c);
  return out;
}

TrustGate::TrustGate(http::URL upstream, store::Store* shared) : upstream_(upstream), docs_(std::move(upstream), shared) {}

bool TrustGate::ServeDocument(http::ResponseWriter& w, http::Request& r, const trust::Settings& settings,
                              const Policy& policy, bool forClients) {
  Result<std::shared_ptr<const Document>> got = docs_.Get(askFor(r, r.rawPath));
  if (!got) {
    http::WriteError(w, got.error().message(), 502);
    return true;
  }
  const Document& doc = **got;
  if (!doc.facts) {
    if (DownloadStatus(doc.status)) return false;
    io::MemoryReader reader(doc.body);
    WriteAllowResponse(w, doc.status, doc.headers, reader);
    return true;
  }
  const std::string name = r.path.substr(1);
  std::vector<trust::Hidden> hidden;
  const bool exempt = policy.allow && policy.allow->Allows(name, "");
  if (settings.minReleaseAge > 0 && !exempt) {
    const trust::Facts* times = doc.facts.get();
    trust::Facts learned;
    if (!doc.facts->hasTimes) {
      // The abbreviated form has no publish times: the full one does.
      Result<std::shared_ptr<const trust::Facts>> full = docs_.FullFacts(askFor(r, r.rawPath));
      if (!full) {
        http::WriteError(w, full.error().message(), 502);
        return true;
      }
      if (*full) {
        learned = *doc.facts;
        for (trust::Release& rel : learned.releases)
          if (const trust::Release* known = (*full)->Find(rel.version)) rel.published = known->published;
        times = &learned;
      }
    }
    hidden = trust::TooYoung(*times, settings.minReleaseAge, nowMillis());
  }
  std::string body;
  if (hidden.empty()) {
    body = doc.body;
  } else {
    Result<std::string> kept = trust::RemoveReleases(doc.body, *doc.facts, hidden);
    if (!kept) {
      http::WriteError(w, std::string(kDocumentUnreadable), 502);
      return true;
    }
    body = std::move(*kept);
    const std::string releases = trust::DescribeHidden(hidden) + ", younger than " +
                                 trust::FormatAge(settings.minReleaseAge);
    log::Line("[" + name + "] HIDDEN " + releases);
    if (policy.ledger) policy.ledger->Hid(name, releases);
  }
  if (forClients && plainHost(r.host)) {
    std::vector<std::string> from = kRegistryPrefixes;
    from.push_back(upstream_.String() + (upstream_.String().ends_with("/") ? "" : "/"));
    body = RewriteTarballURLs(body, from, "http://" + r.host + "/");
  }
  // Even a document that reads as JSON may hold what npm's unpacker takes
  // for an archive, should a lockfile point a download at it.
  if (BlockScan scan{http::Headers{}}; !scan.Clean(body)) {
    log::Line("proxy: refused " + r.path + ": " + scan.problem());
    WriteBlockResponse(w, nullptr, "cannot inspect the download: " + scan.problem());
    return true;
  }
  answer(w, doc, body, !hidden.empty());
  return true;
}

TrustGate::Screening TrustGate::Screen(http::ResponseWriter& w, http::Request& r, const trust::Settings& settings,
                                       const Policy& policy, store::Store& store, const policy::PackageRef& pkg) {
  if (pkg.version.empty() || (policy.allow && policy.allow->Allows(pkg.name, pkg.version))) return {};
  Result<std::shared_ptr<const trust::Facts>> facts = docs_.FullFacts(askFor(r, DocumentPath(pkg.name)));
  if (!facts) {
    http::WriteError(w, facts.error().message(), 502);
    return {.answered = true, .refused = false, .reportID = "", .reason = ""};
  }
  if (!*facts) return {};
  const trust::Assessment a = trust::Assess(**facts, pkg.version, settings, nowMillis());
  if (a.refuse) {
    std::string id = refuse(w, policy, store, pkg, pkg.name, a);
    return {.answered = true, .refused = true, .reportID = std::move(id), .reason = a.reason};
  }
  for (const trust::Signal& s : a.signals) {
    log::Line("[" + pkg.String() + "] WARNING " + std::string(s.name) + ": " + s.sentence);
    if (policy.ledger) policy.ledger->Note({pkg.String(), engine::RatingWord(engine::Rating::kWarning), kWarningSeverity, s.sentence, ""});
  }
  return {};
}

}  // namespace quenlatch::proxy
