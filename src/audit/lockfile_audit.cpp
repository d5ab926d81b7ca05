/*
 * Turns a lockfile's package list into verdicts. JudgePackages settles non-registry, unnameable
 * and foreign-host entries at once, and queues the rest with a tarball URL rebuilt on the
 * upstream. Judge runs a pool of download threads over that queue. Each entry is answered from the
 * cache under its integrity pin where possible; otherwise it is fetched, checked against its
 * integrity and scanned behind a Slots limit of one scan per core. The result is cached under a
 * content key and, when pinned, again under the pin. Each thread writes only its own
 * LockedVerdict, while progress counters are shared under a mutex.
 */
#include "audit/lockfile_audit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "cache/cache.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/path.h"
#include "http/client.h"
#include "http/url.h"
#include "json/value.h"
#include "json/writer.h"
#include "lockfile/integrity.h"
#include "policy/package.h"
#include "precise/manifest.h"
#include "archive/limits.h"
#include "engine/archive_scan.h"
#include "engine/engine.h"
#include "engine/known.h"
#include "http/content_encoding.h"
#include "report/report.h"

namespace quenlatch::audit {
namespace {

constexpr int64_t kForeignSeverity = 50;
constexpr int64_t kMismatchSeverity = 50;
// A package.json entry larger than this yields no manifest.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr std::chrono::seconds kFetchTimeout{30};  // as the proxy allows an upstream

// At most this many scans at once, whatever the number of downloads.
class Slots {
 public:
  // At least one slot, so Enter can always be satisfied once a holder leaves.
  explicit Slots(size_t n) : free_(std::max<size_t>(n, 1)) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits under the lock until a slot is free; the predicate also covers spurious wakeups.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    // Notifying after the lock is dropped lets the woken waiter take the mutex at once. One freed
    // slot wakes one waiter.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// A resolved URL on one of these hosts has its path replayed on the upstream. Any other foreign
// host gets no URL.
bool isPublicRegistry(std::string_view host) {
  return host == "registry.npmjs.org" || host == "registry.yarnpkg.com" || host == "registry.npmjs.com";
}

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Whether the URL's authority is a host and port alone: user information
// or a backslash there is read differently by different URL parsers, so
// such a URL could name the registry to one reader and another host to
// the installer.
bool plainAuthority(std::string_view url) {
  // Without "//" there is no authority to check, and the URL is refused.
  const size_t start = url.find("//");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find_first_of("@\\") == std::string_view::npos;
}

// "." or ".." as a segment, escaped or not: a path that climbs out of the
// registry's own.
bool hasDotSegment(std::string_view rawPath) {
  // Decoding first catches %2e%2e as well as "..". A path that does not decode, or holds a
  // backslash, is treated as climbing.
  std::optional<std::string> path = http::PercentDecode(rawPath);
  if (!path || path->find('\\') != std::string::npos) return true;
  size_t start = 0;
  // The <= test visits the empty segment after a trailing slash. For example, "/a/../b" is split
  // into "", "a", ".." and stops at "..".
  while (start <= path->size()) {
    size_t end = path->find('/', start);
    if (end == std::string::npos) end = path->size();
    const std::string_view seg = std::string_view(*path).substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// Gives a cached report the shape a fresh scan has. Absent signals become an empty list, and the
// report pointer is moved in rather than the report copied.
engine::ScanResult fromReport(std::shared_ptr<const report::Report> r) {
  engine::ScanResult s;
  s.signals = r->signals.value_or(std::vector<types::Signal>{});
  s.score = r->risk;
  s.status = r->status;
  s.report = std::move(r);
  return s;
}

// Adds a finding about the lockfile to what is shown for the package.
void addFinding(LockedVerdict& v, types::Signal s) {
  v.lockFindings.push_back(std::move(s));
}

struct Fetched {
  std::string body;
  std::string error;
};

// Downloads one tarball into memory, following redirects. The size cap applies both to the bytes
// received and to the decoded body. Any failure is described in error.
Fetched fetch(const std::string& url) {
  Fetched f;
  int status = 0;
  std::string encoding;
  http::ClientRequest req;
  req.url = url;
  req.timeout = kFetchTimeout;
  req.followRedirects = true;
  bool cut = false;
  http::ClientOutcome out = http::Do(
      req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        encoding = head.headers.Get("Content-Encoding");
        // Returning false for any status but 200 keeps the body from being read.
        return status == 200;
      },
      [&](std::string_view chunk) {
        // room is what the cap still allows, and body never exceeds the cap, so this cannot
        // underflow. With 10 bytes of room, a 16-byte chunk appends 10 bytes, sets cut and stops
        // the transfer.
        const size_t room = static_cast<size_t>(archive::kMaxTarballBytes) - f.body.size();
        f.body.append(chunk.substr(0, room));
        cut = chunk.size() > room;
        return !cut;
      });
  // The size cap is tested before the transport error, so a transfer stopped on purpose reads as
  // too large.
  if (!out.headReceived) {
    f.error = "download failed: " + (!out.error.ok() ? out.error.error().message() : std::string("no answer"));
  } else if (status != 200) {
    f.error = "download failed: HTTP " + std::to_string(status);
  } else if (cut) {
    f.error = "download failed: larger than " + std::to_string(archive::kMaxTarballBytes) + " bytes";
  } else if (!out.error.ok()) {
    f.error = "download failed: " + out.error.error().message();
  }
  if (!f.error.empty()) return f;
  bool decodedCut = false;
  // When DecodeContent gives nothing, the received body is kept as is.
  if (std::optional<std::string> decoded =
          http::DecodeContent(f.body, encoding, static_cast<size_t>(archive::kMaxTarballBytes), &decodedCut)) {
    f.body = std::move(*decoded);
  }
  if (decodedCut) f.error = "download failed: larger than " + std::to_string(archive::kMaxTarballBytes) + " bytes";
  return f;
}

class Judge {
 public:
  Judge(const LockfileOptions& o, std::vector<LockedVerdict>& out)
      : o_(o), out_(out), scans_(std::max<unsigned>(std::thread::hardware_concurrency(), 1)) {}

  void Run(const std::vector<size_t>& todo) {
    total_ = todo.size();
    // The thread count is min(queue size, downloads), with downloads raised to at least 1. For
    // example, 3 queued packages with downloads 8 start 3 threads, and an empty queue starts none.
    const size_t threads = std::min<size_t>(todo.size(), static_cast<size_t>(std::max<int64_t>(o_.downloads, 1)));
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < todo.size();) one(out_[todo[i]]);
      });
    }
    for (std::thread& t : pool) t.join();
  }

 private:
  // Tries the pin first, then a download; a failed download leaves the package unchecked. Progress
  // is reported under mu_, so the callback runs on one thread at a time, and a pin hit adds no
  // bytes.
  void one(LockedVerdict& v) {
    const std::optional<store::ScanKey> pin = pinKey(v.package);
    Fetched f;
    if (pin && fromPin(v, *pin)) {
      // A pin hit skips judge, so the known-malicious lookup has to run here.
      known(v);
    } else if (f = fetch(v.url); f.error.empty()) {
      judge(v, f.body, pin);
    } else {
      v.notChecked = f.error;
      v.unchecked = true;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    bytes_ += static_cast<int64_t>(f.body.size());
    if (o_.progress) o_.progress({done_, total_, bytes_, v.package.name + "@" + v.package.version});
  }

  // A TTL of zero turns caching off even when a store is given.
  bool caching() const { return o_.store && o_.cacheTTL > 0; }

  // Where the verdict on the tarball a lockfile pins is kept by the pin
  // itself, so that a lockfile judged before is judged again without a
  // download: a tarball once found to match a sha256-or-stronger hash is
  // that tarball, wherever it is served from.
  std::optional<store::ScanKey> pinKey(const lockfile::Package& p) const {
    if (!caching()) return std::nullopt;
    // Integrity with no hash that PinnedHash accepts gets no pin key, so the tarball is always
    // downloaded.
    const std::string pinned = lockfile::PinnedHash(p.integrity);
    if (pinned.empty()) return std::nullopt;
    store::ScanKey key;
    // The engine's cache version is part of the key, so a changed engine misses every pin kept by
    // an earlier one. The prefix keeps pin keys apart from content keys.
    key.digest = cache::Hash("lockfile-pin:" + std::string(o_.scan.engine->CacheVersion()) + ":" + pinned);
    return key;
  }

  // The verdict kept under the pin, and the manifest kept beside it when
  // one is wanted: without either, the tarball is fetched.
  bool fromPin(LockedVerdict& v, const store::ScanKey& pin) const {
    std::optional<TarballManifest> m;
    if (o_.manifests) {
      // Manifests are wanted but kept nowhere, so only a download can supply one.
      if (o_.manifestDir.empty()) return false;
      Result<std::string> text = fs::ReadFile(path::Join(o_.manifestDir, pin.digest));
      if (!text || !(m = ParseManifestJSON(*text))) return false;
    }
    // The manifest is checked before the verdict, so on a miss v is left as it was.
    if (!fromCache(v, pin)) return false;
    v.manifest = std::move(m);
    return true;
  }

  // The cached verdict, with its findings when they are wanted.
  bool fromCache(LockedVerdict& v, const store::ScanKey& key) const {
    std::shared_ptr<const report::Report> cached = o_.store->CheckScan(key);
    if (!cached) return false;
    v.scan = fromReport(std::move(cached));
    // The findings were kept beside the report when it was made.
    if (o_.scan.findings) {
      // Missing findings do not void the hit; the verdict stands without them.
      if (Result<report::Findings> f = o_.store->LoadFindings(v.scan->report->id)) {
        v.scan->findings = std::move(f->list);
        v.scan->findingsOmitted = f->omitted;
      }
    }
    return true;
  }

  // Both callers reach this with v.scan set, and MarkKnownMalicious uses it.
  void known(LockedVerdict& v) const {
    if (!o_.known) return;
    if (std::optional<std::string> id = o_.known->Lookup(v.package.name, v.package.version))
      engine::MarkKnownMalicious(*v.scan, feed::Reason(*id));
  }

  void judge(LockedVerdict& v, const std::string& tarball, const std::optional<store::ScanKey>& pin) {
    const lockfile::Package& p = v.package;
    bool pinned = false;  // the tarball is the one the lockfile's pin names
    // An entry without integrity is still judged, but never pinned.
    if (!p.integrity.empty()) {
      const lockfile::IntegrityCheck check = lockfile::CheckIntegrity(p.integrity, tarball);
      // A mismatch still goes on to be scanned, so the served tarball's contents are reported, but
      // the package stays unchecked.
      if (check.outcome == lockfile::IntegrityCheck::Outcome::kMismatch) {
        addFinding(v, {kIntegrityRule,
                       "the tarball served does not match the lockfile's integrity: expected " + check.expected +
                           ", got " + check.actual,
                       kMismatchSeverity});
        v.notChecked = "integrity mismatch: what the lockfile pins was not judged";
        v.unchecked = true;
      }
      // Being pinned needs both a match and the matched hash being the one PinnedHash names.
      // Otherwise nothing is stored under the pin.
      pinned = check.outcome == lockfile::IntegrityCheck::Outcome::kMatch &&
               check.expected == lockfile::PinnedHash(p.integrity);
    }
    if (o_.manifests) v.manifest = ReadTarballManifest(tarball);
    store::ScanKey key;
    bool fresh = false;
    if (caching()) {
      // The content key comes from the tarball bytes and the engine, so the same bytes hit the
      // cache whatever URL served them.
      key.digest = engine::CacheKey(tarball, *o_.scan.engine);
      fromCache(v, key);
    }
    if (!v.scan) {
      engine::ScanOptions options = o_.scan;
      // Each scan's deadline starts now, not when the download began.
      options.deadline = std::chrono::steady_clock::now() + archive::kJudgeDeadline;
      engine::TarballStep failed = engine::TarballStep::kScan;
      // The slot is held only around the scan, so other threads keep downloading while every core
      // is scanning.
      scans_.Enter();
      Result<engine::ScanResult> scan = engine::ScanTarball(tarball, options, &failed);
      scans_.Leave();
      if (!scan) {
        // ScanTarball sets failed to the step that failed; it starts as kScan.
        v.notChecked = (failed == engine::TarballStep::kExtract ? "unpacking failed: " : "scan failed: ") +
                       scan.error().message();
        v.unchecked = true;
        return;
      }
      if (caching()) o_.store->KeepScan(key, *scan->report, {scan->findings, scan->findingsOmitted});
      v.scan = std::move(*scan);
      fresh = true;
    }
    // A mismatched or unpinned tarball is never stored under the pin, so a later run fetches it
    // again.
    if (pin && pinned) {
      // Kept again under the pin, findings and all: keeping a report
      // writes its findings anew, and a cached verdict read without them
      // must not leave them empty.
      if (fresh) {
        o_.store->KeepScan(*pin, *v.scan->report, {v.scan->findings, v.scan->findingsOmitted});
      } else if (Result<report::Findings> f = o_.store->LoadFindings(v.scan->report->id)) {
        o_.store->KeepScan(*pin, *v.scan->report, *f);
      }
      // Beside the pin's verdict; either without the other only means the
      // tarball is fetched again.
      if (v.manifest && !o_.manifestDir.empty() && fs::MkdirAll(o_.manifestDir, 0700).ok())
        fs::ReplaceFile(path::Join(o_.manifestDir, pin->digest), ManifestJSON(*v.manifest), 0600);
    }
    known(v);
  }

  const LockfileOptions& o_;
  std::vector<LockedVerdict>& out_;
  Slots scans_;
  std::mutex mu_;
  size_t done_ = 0, total_ = 0;
  int64_t bytes_ = 0;
};

// Reads exactly size bytes of the current tar entry. A negative size, a size over
// kMaxManifestBytes, a read error or a read of 0 bytes gives nothing.
std::optional<std::string> readEntry(archive::TarReader& tar, int64_t size) {
  if (size < 0 || static_cast<size_t>(size) > kMaxManifestBytes) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < out.size()) {
    Result<size_t> n = tar.Read(out.data() + have, out.size() - have);
    if (!n || *n == 0) return std::nullopt;
    have += *n;
  }
  return out;
}

// Collects the keys of every object member named member, duplicate members included; members with
// non-object values are skipped.
std::vector<std::string> keys(const json::Value& doc, std::string_view member) {
  std::vector<std::string> out;
  for (const json::Member& m : doc.members) {
    if (m.key != member || m.value.kind != json::Value::Kind::kObject) continue;
    for (const json::Member& d : m.value.members) out.push_back(d.key);
  }
  return out;
}

}  // namespace

std::optional<std::string> TarballURL(const lockfile::Package& p, const std::string& upstream) {
  const std::string base = trimSlash(upstream);
  if (!p.resolved.empty()) {
    Result<http::URL> r = http::ParseURL(p.resolved);
    Result<http::URL> up = http::ParseURL(base);
    // Only absolute http or https URLs with a host are replayed.
    if (!r || !up || r->host.empty() || (r->scheme != "http" && r->scheme != "https")) return std::nullopt;
    if (!plainAuthority(p.resolved) || hasDotSegment(r->rawPath)) return std::nullopt;
    const std::string path = r->rawPath + (r->rawQuery.empty() ? "" : "?" + r->rawQuery);
    // Whatever the lockfile says, the request goes to the upstream: only
    // the path is taken from it.
    if (r->host == up->host) return up->scheme + "://" + up->host + path;
    if (!isPublicRegistry(r->host)) return std::nullopt;
    // The public registry's path on the upstream (which may itself sit
    // under a path, as mirrors do).
    return base + path;
  }
  // For an unscoped name, rfind gives npos and npos + 1 is 0, so the whole name is kept. "@s/a" at
  // 1.0.0 gives <base>/@s/a/-/a-1.0.0.tgz.
  const std::string basename = p.name.substr(p.name.rfind('/') + 1);
  return base + "/" + p.name + "/-/" + basename + "-" + p.version + ".tgz";
}

// Streams gzip and tar from memory and stops at the first entry whose path below its top directory
// is package.json.
std::optional<TarballManifest> ReadTarballManifest(std::string_view tarball) {
  io::MemoryReader in(tarball);
  Result<std::unique_ptr<archive::GzipReader>> gz = archive::GzipReader::Open(in);
  if (!gz) return std::nullopt;
  archive::TarReader tar(**gz);
  for (;;) {
    Result<std::optional<archive::TarHeader>> h = tar.Next();
    // An archive error, or reaching the end without a match, gives no manifest.
    if (!h || !*h) return std::nullopt;
    // The package's own manifest: one directory down ("package/" as npm
    // packs it; other packers name it otherwise).
    const std::string& name = (*h)->name;
    const size_t slash = name.find('/');
    // "package/package.json" and "x/package.json" qualify. "package/lib/package.json" does not,
    // since its remainder is "lib/package.json", and a bare "package.json" has no slash.
    if (slash == std::string::npos || name.substr(slash + 1) != "package.json") continue;
    std::optional<std::string> text = readEntry(tar, (*h)->size);
    // An oversized or truncated entry ends the search rather than trying a later entry.
    if (!text) return std::nullopt;
    TarballManifest m;
    m.installScripts = precise::ReadManifest(*text).installScripts;
    // Dependencies come from a separate parse. Text that is not a JSON object keeps its install
    // scripts and has no dependencies.
    if (Result<json::Value> doc = json::Parse(*text); doc && doc->kind == json::Value::Kind::kObject) {
      m.dependencies = keys(*doc, "dependencies");
      for (std::string& d : keys(*doc, "optionalDependencies")) m.dependencies.push_back(std::move(d));
      // Sorted and deduplicated, so a name under both dependencies and optionalDependencies
      // appears once, and GainsOf can binary_search the list.
      std::sort(m.dependencies.begin(), m.dependencies.end());
      m.dependencies.erase(std::unique(m.dependencies.begin(), m.dependencies.end()), m.dependencies.end());
    }
    return m;
  }
}

// Writes exactly the two array members that ParseManifestJSON requires.
std::string ManifestJSON(const TarballManifest& m) {
  json::Writer w(json::Writer::Layout::kCompact);
  w.BeginObject();
  w.Key("install_scripts");
  w.BeginArray();
  for (const auto& [hook, command] : m.installScripts) {
    w.BeginArray();
    w.String(hook);
    w.String(command);
    w.EndArray();
  }
  w.EndArray();
  w.Key("dependencies");
  w.BeginArray();
  for (const std::string& d : m.dependencies) w.String(d);
  w.EndArray();
  w.EndObject();
  return w.take();
}

std::optional<TarballManifest> ParseManifestJSON(std::string_view text) {
  using Kind = json::Value::Kind;
  Result<json::Value> doc = json::Parse(text);
  if (!doc || doc->kind != Kind::kObject) return std::nullopt;
  TarballManifest m;
  bool scripts = false, deps = false;
  for (const json::Member& member : doc->members) {
    // Every member must be an array, known or not; any other shape rejects the whole text.
    if (member.value.kind != Kind::kArray) return std::nullopt;
    if (member.key == "install_scripts") {
      scripts = true;
      for (const json::Value& pair : member.value.elements) {
        if (pair.kind != Kind::kArray || pair.elements.size() != 2 || pair.elements[0].kind != Kind::kString ||
            pair.elements[1].kind != Kind::kString)
          return std::nullopt;
        m.installScripts.emplace_back(pair.elements[0].text, pair.elements[1].text);
      }
    } else if (member.key == "dependencies") {
      deps = true;
      for (const json::Value& d : member.value.elements) {
        if (d.kind != Kind::kString) return std::nullopt;
        m.dependencies.push_back(d.text);
      }
    }
  }
  // Both members must be present; an empty array counts.
  if (!scripts || !deps) return std::nullopt;
  return m;
}

std::vector<LockedVerdict> JudgePackages(const std::vector<lockfile::Package>& packages,
                                         const LockfileOptions& options) {
  std::vector<LockedVerdict> out;
  out.reserve(packages.size());
  std::vector<size_t> todo;
  for (const lockfile::Package& p : packages) {
    LockedVerdict& v = out.emplace_back();
    v.package = p;
    // The allow flag is set on every entry, whether or not it is checked.
    v.allowed = options.allow && options.allow->Allows(p.name, p.version);
    if (p.source != lockfile::Source::kRegistry) {
      v.notChecked = lockfile::NotCheckedReason(p);
      // Only git and local sources count against the run; other non-registry sources are noted but
      // not counted.
      v.unchecked = p.source == lockfile::Source::kGit || p.source == lockfile::Source::kLocal;
      continue;
    }
    // Without a resolved URL the name and version make the path: only a
    // package name and an exact version may.
    if (p.resolved.empty() && (!policy::ValidPackageName(p.name) || !policy::ValidExactVersion(p.version))) {
      v.notChecked = "not a package name and exact version; not fetched";
      v.unchecked = true;
      continue;
    }
    std::optional<std::string> url = TarballURL(p, options.upstream);
    if (!url) {
      // The URL shown is the lockfile's own, since nothing was fetched.
      v.url = p.resolved;
      addFinding(v, {kForeignHostRule,
                     "the lockfile resolves this package away from the registry: " + p.resolved, kForeignSeverity});
      v.notChecked = "resolved away from the registry; not fetched";
      v.unchecked = true;
      continue;
    }
    v.url = *url;
    todo.push_back(out.size() - 1);
  }
  // Returns only after every download thread has joined.
  Judge(options, out).Run(todo);
  return out;
}

}  // namespace quenlatch::audit
