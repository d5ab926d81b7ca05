#include "engine/decision.h"
#include "proxy/server.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "cache/cache.h"
#include "engine/archive_scan.h"
#include "engine/known.h"
#include "engine/verdict.h"
#include "http/client.h"
#include "http/listen.h"
#include "observe/json_log.h"
#include "http/content_encoding.h"
#include "proxy/documents.h"
#include "proxy/identity.h"
#include "proxy/known.h"
#include "proxy/log.h"
#include "proxy/refusal_sample.h"
#include "proxy/respond.h"
#include "proxy/sniff.h"
#include "proxy/tarball.h"
#include "proxy/trust_gate.h"
#include "proxy/tunnel.h"
#include "report/findings.h"
#include "state/state.h"
#include "store/health.h"

namespace quenlatch::proxy {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Failures of the store are logged, and the request goes on with the
// report it holds; a shared store that is down has logged its outage once.
void logKept(const store::Kept& kept) {
  if (!kept.cache.ok() && !store::IsUnavailable(kept.cache.error()))
    log::Line("proxy: cache store: " + kept.cache.error().message());
  if (!kept.report.ok() && !store::IsUnavailable(kept.report.error()))
    log::Line("proxy: save report: " + kept.report.error().message());
  if (!kept.findings.ok() && !store::IsUnavailable(kept.findings.error()))
    log::Line("proxy: save findings: " + kept.findings.error().message());
}

engine::ScanResult fromReport(std::shared_ptr<const report::Report> r) {
  engine::ScanResult s;
  s.signals = r->signals.value_or(std::vector<types::Signal>{});
  s.score = r->risk;
  s.status = r->status;
  s.report = std::move(r);
  return s;
}

}  // namespace

const char* Server::routeName(Route r) {
  switch (r) {
    case Route::kTunnel:
      return "tunnel";
    case Route::kOtherHost:
      return "other_host";
    case Route::kHealth:
      return "health";
    case Route::kOwn:
      return "operator";
    case Route::kSelfTest:
      return "self_test";
    case Route::kTarball:
      return "tarball";
    case Route::kDocument:
      return "document";
    case Route::kTrustDocument:
      return "trust_document";
    case Route::kPassThrough:
      return "pass_through";
  }
  return "other";
}

Server::Server(Config cfg, Policy policy, http::URL upstream)
    : cfg_(std::move(cfg)), policy_(std::move(policy)), upstreamURL_(upstream), proxy_(std::move(upstream)) {}

Server::~Server() {
  if (serving_.joinable()) {
    (void)srv_->Shutdown(std::chrono::milliseconds(0));
    serving_.join();
  }
}

Result<std::unique_ptr<Server>> Server::New(const Config& cfg, Policy policy) {
  Result<http::URL> upstream = http::ParseURL(cfg.upstream);
  if (!upstream) return Error::Wrap("invalid upstream URL", upstream.error());
  std::unique_ptr<Server> s(new Server(cfg, std::move(policy), *upstream));
  Server* self = s.get();
  s->router_.Handle("/", [self](http::ResponseWriter& w, http::Request& r) { self->handler(w, r); });
  s->srv_ = std::make_unique<http::Server>(
      cfg.port, [self](http::ResponseWriter& w, http::Request& r) { self->router_.Serve(w, r); },
      cfg.listen.empty() ? http::kLoopback : cfg.listen);
  // Pass-through without a body never waits on a thread of its own.
  s->srv_->SetRelay([self](const http::Request& r) { return self->relayFor(r); });
  store::Options opts;
  opts.url = cfg.store;
  opts.reportsDir = state::ReportsDir();
  opts.findingsDir = state::FindingsDir();
  opts.cacheDir = state::CacheDir();
  opts.cacheTTL = cfg.cacheTTL;
  Result<std::unique_ptr<store::Store>> st = store::Open(opts);
  if (!st) return std::move(st).take_error();
  s->store_ = std::move(*st);
  s->shared_ = std::make_unique<SharedLists>(*s->store_, s->policy_.allow, kSharedListsInterval);
  s->trust_ = std::make_unique<TrustGate>(s->upstreamURL_, store::IsFileURL(cfg.store) ? nullptr : s->store_.get());
  s->gate_ = std::make_unique<archive::Gate>(cfg.maxInterceptions > 0 ? cfg.maxInterceptions
                                                                      : archive::DefaultInterceptions());
  Result<std::unique_ptr<OperatorView>> view = OperatorView::New(
      {.ui = cfg.ui,
       .metrics = cfg.metrics,
       .token = cfg.token,
       .profile = std::string(cfg.engine->Name()),
       .storeURL = cfg.store,
       .port = cfg.port},
      *s->store_,
      {.inFlight = [self] { return static_cast<double>(self->gate_->Inside()); },
       .waiting = [self] { return static_cast<double>(self->gate_->Waiting()); },
       .feedAge = [self] { return self->feedAge(); },
       .allow = [self] {
         return self->policy_.allow ? self->policy_.allow->Entries() : std::vector<std::string>{};
       }});
  if (!view) return std::move(view).take_error();
  s->view_ = std::move(*view);
  return s;
}

void Server::LogListen() const {
  const std::string host = cfg_.listen.empty() ? http::kLoopback : cfg_.listen;
  const int64_t port = cfg_.port != 0 ? cfg_.port : srv_->port();
  log::Line("proxy listening on " + http::DescribeListen(host, port) + ", upstream " + cfg_.upstream);
}

void Server::ListenAndServeAsync() {
  // A port the system picks is known only once bound: its line follows the
  // bind, where a named port's comes first, as it always has.
  const bool picked = cfg_.port == 0;
  serving_ = std::thread([this, picked] {
    if (!picked) LogListen();
    if (Status err = srv_->ListenAndServe(); !err.ok()) log::Fatal("proxy server error: " + err.error().message());
  });
  if (picked && srv_->WaitListening(kListenWait)) LogListen();
}

Status Server::Shutdown(std::chrono::milliseconds timeout) { return srv_->Shutdown(timeout); }

Status Server::Start() {
  // Subscribed before serving, so that an interrupt as early as the listen
  // line already stops the server gracefully.
  interrupt::Subscribe();
  ListenAndServeAsync();
  interrupt::Wait();
  log::Line("proxy shutting down...");
  return Shutdown(kShutdownTimeout);
}

int Server::boundPort() const {
  srv_->WaitListening(kListenWait);
  return srv_->port();
}

bool Server::isHealthCheck(const http::Request& r) const {
  if (r.path != "/healthz" || !r.scheme.empty() || (r.method != "GET" && r.method != "HEAD")) return false;
  // Behind a balancer npm's requests arrive in origin form, still naming
  // the registry's host: those stay the registry's.
  return lowerASCII(r.host) != lowerASCII(upstreamURL_.host);
}

bool Server::askedOfItself(const http::Request& r) const {
  return r.scheme.empty() && lowerASCII(r.host) != lowerASCII(upstreamURL_.host);
}

double Server::feedAge() const {
  int64_t updated = 0;
  if (policy_.feed) {
    if (std::shared_ptr<const feed::Index> idx = policy_.feed->Current()) updated = idx->updated();
  }
  if (std::shared_ptr<const feed::Index> fleet = shared_->Current().feed; fleet && fleet->updated() > updated)
    updated = fleet->updated();
  if (updated <= 0) return -1;
  return static_cast<double>(std::max<int64_t>(0, std::time(nullptr) - updated));
}

Server::Route Server::route(const http::Request& r) const {
  if (r.method == "CONNECT") return Route::kTunnel;
  if (cfg_.refuseOtherHosts && IsOtherHost(r, upstreamURL_.host, srv_->port())) return Route::kOtherHost;
  if (isHealthCheck(r)) return Route::kHealth;
  if (view_ && view_->Owns(r.path) && askedOfItself(r)) return Route::kOwn;
  if (r.path == kSelfTestPath) return Route::kSelfTest;
  if (IsTarballURL(r.path)) return Route::kTarball;
  if (IsDocumentRequest(r) && trust::Stricter(cfg_.trust, shared_->LastTrust()).minReleaseAge > 0)
    return Route::kTrustDocument;
  if (cfg_.documentsForClients && IsDocumentRequest(r)) return Route::kDocument;
  return Route::kPassThrough;
}

void Server::handler(http::ResponseWriter& w, http::Request& r) {
  std::optional<log::RequestScope> scope;
  if (log::HasFormatter()) scope.emplace(observe::NewRequestID());
  observe::ProxyMetrics* m = view_ ? view_->metrics() : nullptr;
  const Route which = route(r);
  if (m == nullptr) return serve(w, r, which);
  observe::StatusWriter counted(w);
  serve(counted, r, which);
  m->Request(static_cast<size_t>(which), routeName(which), counted.Code()).Add();
}

void Server::serve(http::ResponseWriter& w, http::Request& r, Route which) {
  switch (which) {
    case Route::kTunnel:
      return RefuseTunnel(w, r);
    case Route::kOtherHost:
      return RefuseOtherHost(w, r);
    case Route::kHealth:
      return store::WriteHealth(w, *store_);
    case Route::kOwn:
      return view_->Serve(w, r);
    case Route::kSelfTest: {
      // A scan like any other: it waits its turn with the interceptions.
      if (!gate_->Enter(r.clientGone)) return w.Abort();
      archive::Gate::Pass pass(*gate_);
      return ServeSelfTest(cfg_.threshold, *cfg_.engine, policy_, w);
    }
    case Route::kTarball:
      return handleTarball(w, r);
    case Route::kDocument:
      if (!ServeDocument(w, r, upstreamURL_)) servePassThrough(w, r);
      return;
    case Route::kTrustDocument: {
      const SharedPolicy shared = shared_->Current();
      Policy policy = policy_;
      policy.allow = shared.allow;
      if (!trust_->ServeDocument(w, r, trust::Stricter(cfg_.trust, shared.trust), policy, cfg_.documentsForClients))
        servePassThrough(w, r);
      return;
    }
    case Route::kPassThrough:
      // What npm may unpack is judged by its bytes, whatever the path.
      if (r.method == "GET") return servePassThrough(w, r);
      return proxy_.Serve(w, r);
  }
}

std::optional<http::Relay> Server::relayFor(const http::Request& r) const {
  // Only what the router hands to handler unchanged: a path in clean form
  // (others are redirected).
  if (r.method == "CONNECT" || http::CleanRequestPath(r.rawPath) != r.rawPath) return std::nullopt;
  if (route(r) != Route::kPassThrough) return std::nullopt;
  std::optional<http::Relay> relay = proxy_.Relay(r);
  if (relay && r.method == "GET") {
    relay->watch = [path = r.path](int status, const http::Headers& h) { return ArchiveWatch(status, h, path); };
  }
  if (observe::ProxyMetrics* m = view_ ? view_->metrics() : nullptr; relay && m != nullptr) {
    relay->onStatus = [m](int status) {
      m->Request(static_cast<size_t>(Route::kPassThrough), routeName(Route::kPassThrough), status).Add();
    };
  }
  return relay;
}

Policy Server::currentPolicy() const {
  const SharedPolicy shared = shared_->Current();
  Policy policy = policy_;
  policy.allow = shared.allow;
  policy.sharedFeed = shared.feed;
  return policy;
}

void Server::handleTarball(http::ResponseWriter& w, http::Request& r) {
  // A release the known-malicious list names is refused before a byte of
  // it is fetched, unless the allow-list insists. Only a path of the
  // registry's own shape names a package the allow-list may exempt.
  const RequestedPackage asked = ReadRequestPath(r.path);
  const policy::PackageRef& pkg = asked.release;
  const SharedPolicy shared = shared_->Current();
  Policy policy = policy_;
  policy.allow = asked.registry ? shared.allow : nullptr;
  policy.sharedFeed = shared.feed;
  const std::optional<std::string> known = engine::KnownMalicious(policy, pkg);
  if (known && !(policy.allow && policy.allow->Allows(pkg.name, pkg.version))) {
    const std::string id = RefuseKnown(policy, *store_, pkg, asked.label, *known, w);
    if (view_) decided(pkg, engine::RatingWord(engine::Rating::kBlocked), 100, "known", *known, id);
    return;
  }

  // The registry's metadata can refuse a release before it is fetched.
  if (const trust::Settings ts = trust::Stricter(cfg_.trust, shared.trust); ts.Active()) {
    const TrustGate::Screening screened = trust_->Screen(w, r, ts, policy, *store_, pkg);
    if (screened.refused && view_) decided(pkg, engine::RatingWord(engine::Rating::kBlocked), 100, "trust", screened.reason, screened.reportID);
    if (screened.answered) return;
  }

  // Each interception may hold two bodies at the limit and a core: past
  // the limit, requests wait their turn.
  if (!gate_->Enter(r.clientGone)) return w.Abort();
  archive::Gate::Pass pass(*gate_);

  http::ClientRequest fetch;
  fetch.method = r.method;
  http::URL u = upstreamURL_;
  u.rawPath = r.rawPath;
  u.rawQuery = r.rawQuery;
  fetch.url = u.String();
  for (const char* name : {"Accept", "Accept-Encoding", "User-Agent", "Authorization"}) {
    const std::string v = r.headers.Get(name);
    if (!v.empty()) fetch.headers.Set(name, v);
  }
  if (r.hasBody) {
    fetch.body = r.body;
    fetch.bodyLength = r.contentLength;
  }
  fetch.timeout = kFetchTimeout;
  fetch.followRedirects = true;
  fetch.cancelled = r.clientGone;
  exchange(w, r, fetch, asked, true, policy, known);
}

void Server::servePassThrough(http::ResponseWriter& w, http::Request& r) {
  http::ClientRequest fetch = proxy_.Outgoing(r);
  if (r.hasBody) {
    fetch.body = r.body;
    fetch.bodyLength = r.contentLength;
  }
  Policy policy = currentPolicy();
  policy.allow = nullptr;  // no path here has the registry's tarball shape
  exchange(w, r, fetch, ReadRequestPath(r.path), false, policy, std::nullopt);
}

void Server::exchange(http::ResponseWriter& w, http::Request& r, const http::ClientRequest& fetch,
                      const RequestedPackage& asked, bool tarballRoute, const Policy& policy, const std::optional<std::string>& listed) {
  // An answer passed on unjudged: as a tarball download passes one, or as
  // the pass-through does.
  const auto passHead = [&](const http::ClientResponse& head) {
    if (tarballRoute) return WriteAllowHead(w, head.status, head.headers);
    for (const http::Headers::Field& f : head.headers.fields()) w.Header().Add(f.name, f.value);
    w.WriteHeader(head.status);
  };
  const auto write = [&](std::string_view chunk) { return w.Write(chunk) && (tarballRoute || w.Flush()); };

  // A tarball with an archive type is held in memory as it always was; any
  // other download is held only until its first bytes tell whether it is an
  // archive, and then held whole or streamed on, each piece scanned for a
  // tar header before it goes (kCut when one turns up).
  enum class Mode { kPass, kWatch, kHold, kRefuse, kCut };
  Mode mode = Mode::kPass;
  bool recognised = false;
  std::unique_ptr<BodySniffer> sniffer;
  std::unique_ptr<BlockScan> scan;
  std::string problem;  // why the body is refused or cut off
  std::optional<archive::Gate::Pass> place;  // a pass-through judged takes its turn with the interceptions
  Download dl;
  const auto hold = [&](std::string_view chunk) {
    const size_t room = static_cast<size_t>(kMaxTarballBytes) - dl.body.size();
    dl.body.append(chunk.substr(0, room));
    dl.cut = chunk.size() > room;
    return !dl.cut;
  };
  // The sniffer has decided: false stops the exchange.
  const auto decided = [&]() {
    switch (sniffer->verdict()) {
      case BodySniffer::Verdict::kUndecided:
        return true;
      case BodySniffer::Verdict::kOther: {
        if (!scan->Clean({})) {
          mode = Mode::kRefuse;
          problem = scan->problem();
          return false;
        }
        mode = Mode::kPass;
        passHead(dl.head);
        const std::string start = std::move(dl.body);
        dl.body.clear();
        return write(start);
      }
      case BodySniffer::Verdict::kUndecodable:
        mode = Mode::kRefuse;
        problem = sniffer->problem();
        return false;
      case BodySniffer::Verdict::kArchive:
        break;
    }
    mode = Mode::kHold;
    if (!tarballRoute) {
      if (!gate_->Enter(r.clientGone)) return false;
      place.emplace(*gate_);
    }
    return true;
  };
  http::ClientOutcome out = http::Do(
      fetch,
      [&](const http::ClientResponse& head) {
        dl.head = head;
        if (!tarballRoute) ReverseProxy::EditAnswer(dl.head.headers);
        if (tarballRoute && head.status == 200 && IsTarballContent(head.headers)) {
          mode = Mode::kHold;
          recognised = true;
          if (auto len = std::strtoll(head.headers.Get("Content-Length").c_str(), nullptr, 10); len > 0) {
            dl.body.reserve(static_cast<size_t>(std::min<long long>(len, kMaxTarballBytes)));
          }
          return true;
        }
        if (r.method == "GET" && DownloadStatus(head.status)) {
          sniffer = std::make_unique<BodySniffer>(dl.head.headers);
          scan = std::make_unique<BlockScan>(dl.head.headers);
          mode = Mode::kWatch;
          return decided();
        }
        passHead(dl.head);
        return true;
      },
      [&](std::string_view chunk) {
        switch (mode) {
          case Mode::kPass:
            if (scan && !scan->Clean(chunk)) {
              mode = Mode::kCut;
              problem = scan->problem();
              return false;
            }
            return write(chunk);
          case Mode::kWatch:
            dl.body.append(chunk);
            scan->Clean(chunk);
            sniffer->Feed(chunk, false);
            return decided();
          case Mode::kHold:
            return hold(chunk);
          case Mode::kRefuse:
          case Mode::kCut:
            break;
        }
        return false;
      });
  if (!out.bodyError.ok() && (!out.headReceived || (mode != Mode::kPass && mode != Mode::kCut))) return http::WriteError(w, "400 Bad Request", 400);
  if (!out.headReceived) {
    if (tarballRoute) return http::WriteError(w, "upstream error", 502);
    log::LineWithPrefix("[proxy] ", "http: proxy error: " + out.error.error().message());
    return w.WriteHeader(502);
  }
  if (mode == Mode::kWatch && out.error.ok()) {
    sniffer->Feed("", true);
    if (!decided() && mode != Mode::kRefuse) return w.Abort();
  }
  switch (mode) {
    case Mode::kPass:
      if (!out.error.ok()) w.Abort();
      return;
    case Mode::kWatch:  // the body broke off before its start was known
      if (tarballRoute) return http::WriteError(w, "read error", 500);
      return w.Abort();
    case Mode::kRefuse:
      log::Line("proxy: refused " + r.path + ": " + problem);
      return WriteBlockResponse(w, nullptr, "cannot inspect the download: " + problem);
    case Mode::kCut:
      // The head and the body's clean start are out: closing without
      // completing the answer is the only refusal left.
      log::Line("proxy: cut off " + r.path + ": " + problem);
      return w.Abort();
    case Mode::kHold:
      break;
  }
  if (!out.error.ok() && !dl.cut) return http::WriteError(w, "read error", 500);
  // Passing a cut body on would hand npm a truncated download under the
  // upstream's Content-Length; judging only its start would pass the rest
  // unseen.
  if (dl.cut) return http::WriteError(w, "extract error", 500);

  judgeHeld(w, dl, passHead, asked, tarballRoute, recognised, policy, listed);
}

template <class PassHead>
void Server::judgeHeld(http::ResponseWriter& w, const Download& dl, const PassHead& passHead, const RequestedPackage& asked,
                       bool tarballRoute, bool recognised, const Policy& policy, const std::optional<std::string>& listed) {
  if (recognised) {
    // A registry may wrap the tarball in a transfer encoding of its own
    // (Content-Encoding: gzip); judge the tarball itself, and still hand
    // npm the bytes and headers it was sent.
    bool decodedCut = false;
    std::optional<std::string> decoded = http::DecodeContent(dl.body, dl.head.headers.Get("Content-Encoding"),
                                                       static_cast<size_t>(kMaxTarballBytes), &decodedCut);
    if (decodedCut) return http::WriteError(w, "extract error", 500);
    const std::string_view tarball = decoded ? std::string_view(*decoded) : std::string_view(dl.body);
    return judge(w, dl, passHead, tarball, tarball, asked.release, asked.label, policy, listed);
  }

  // Judged by its bytes: the archive npm unpacks is the body with its
  // Content-Encoding undone.
  std::optional<std::string> decoded;
  if (const std::vector<std::string> codings = ContentCodings(dl.head.headers); !codings.empty()) {
    bool decodedCut = false;
    decoded = http::DecodeContent(dl.body, codings.front(), static_cast<size_t>(kMaxTarballBytes), &decodedCut);
    if (!decoded || decodedCut) return http::WriteError(w, "extract error", 500);
  }
  const std::string_view archive = decoded ? std::string_view(*decoded) : std::string_view(dl.body);
  // The unpacker reads gzip streams; a plain tar goes in a stored one.
  std::string wrapped;
  if (ClassifyStart(archive.substr(0, 2), false) != BodyStart::kArchive) wrapped = StoredGzip(archive);
  const std::string_view tarball = wrapped.empty() ? archive : std::string_view(wrapped);

  // The name: the registry's when the path has its shape (checked against
  // the known-malicious list before the fetch), else the publisher's claim
  // in package.json, which never earns an exemption.
  Policy judged = policy;
  std::optional<std::string> known = listed;
  policy::PackageRef pkg;
  std::string name;
  if (tarballRoute && asked.registry) {
    pkg = *asked.registry;
    name = asked.label;
  } else {
    judged.allow = nullptr;
    std::optional<policy::PackageRef> claimed = ManifestPackage(archive);
    pkg = claimed ? *claimed : policy::PackageRef{asked.label, ""};
    name = pkg.name;
    known = engine::KnownMalicious(judged, pkg);
    if (known) {
      const std::string id = RefuseKnown(judged, *store_, pkg, name, *known, w);
      if (view_) this->decided(pkg, engine::RatingWord(engine::Rating::kBlocked), 100, "known", *known, id);
      return;
    }
  }
  judge(w, dl, passHead, archive, tarball, pkg, name, judged, known);
}

template <class PassHead>
void Server::judge(http::ResponseWriter& w, const Download& dl, const PassHead& passHead, std::string_view keyed,
                   std::string_view tarball, const policy::PackageRef& pkg, const std::string& name,
                   const Policy& policy, const std::optional<std::string>& known) {
  std::optional<engine::ScanResult> result;
  store::ScanKey key;
  if (cfg_.cacheTTL > 0) {
    key.digest = engine::CacheKey(keyed, *cfg_.engine);
    if (auto cached = store_->CheckScan(key)) result = fromReport(std::move(cached));
  }
  const bool fromCache = result.has_value();
  observe::ProxyMetrics* m = view_ ? view_->metrics() : nullptr;
  if (m != nullptr && cfg_.cacheTTL > 0) m->CacheLookup(fromCache).Add();
  if (!result) {
    // One deadline for unpacking and scan: a bomb costs time in either.
    engine::TarballStep failed = engine::TarballStep::kScan;
    const auto started = std::chrono::steady_clock::now();
    double unpacked = -1;
    Result<engine::ScanResult> scan =
        engine::ScanTarball(tarball,
                            {.workers = cfg_.workers,
                             .findings = true,
                             .engine = cfg_.engine,
                             .deadline = started + archive::kJudgeDeadline,
                             .unpackSeconds = m != nullptr ? &unpacked : nullptr},
                            &failed);
    if (m != nullptr) {
      m->scanSeconds.Observe(observe::SecondsSince(started));
      if (unpacked >= 0) m->extractSeconds.Observe(unpacked);
    }
    if (!scan) {
      switch (failed) {
        case engine::TarballStep::kTempDir:
          return http::WriteError(w, "temp dir error", 500);
        case engine::TarballStep::kExtract:
          return http::WriteError(w, "extract error", 500);
        case engine::TarballStep::kScan:
          return http::WriteError(w, "scan error", 500);
      }
    }
    logKept(store_->KeepScan(key, *scan->report, {scan->findings, scan->findingsOmitted}));
    result = std::move(*scan);
  }

  const engine::Verdict verdict = engine::Judge(cfg_.threshold, policy, pkg, *result, fromCache, known);
  LogIntercept(name, verdict.word, result->score, static_cast<int64_t>(result->signals.size()),
               result->report->id);
  if (view_) {
    const char* source = verdict.word == "ALLOWED" ? "allow" : fromCache ? "cache" : "scan";
    decided(pkg, verdict.word, result->score, source, known ? *known : result->report->summary, result->report->id);
  }
  if (verdict.refuse) {
    WriteBlockResponse(w, &*result, "");
    return;
  }
  passHead(dl.head);
  w.Write(dl.body);
  if (m != nullptr) m->tarballBytes.Add(static_cast<double>(dl.body.size()));
}

void Server::decided(const policy::PackageRef& pkg, const std::string& verdict, int64_t score, const char* source,
                     const std::string& reason, const std::string& reportID) {
  view_->Decided({.time = 0,
                  .package = pkg.name,
                  .version = pkg.version,
                  .verdict = verdict,
                  .score = score,
                  .source = source,
                  .reason = reason,
                  .reportID = reportID,
                  .proxy = ""});
}

}  // namespace quenlatch::proxy
