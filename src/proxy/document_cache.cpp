/*
 * Caches upstream package documents and the trust facts read from them, under keys made of the
 * Accept form and the raw path, in a byte-bounded map whose evictions go oldest kept first. All
 * reads go through get. It first tries the local entry, then, for a full document wanted only for
 * its facts, the fleet's shared store. Last it fetches from the upstream, sending If-None-Match
 * whenever an ETag is known. A 304 renews the stale entry, and a 200 in JSON has its facts read,
 * is kept and is published to the store. keep takes mu_ itself, while drop expects its caller to
 * hold it.
 */
#include "proxy/document_cache.h"

#include <cctype>
#include <charconv>

#include "cache/cache.h"
#include "proxy/server.h"

namespace quenlatch::proxy {
namespace {

// Any Content-Type containing "json" counts, so the abbreviated
// "application/vnd.npm.install-v1+json" does too; the match is case-sensitive.
bool isJSON(const http::Headers& headers) {
  return headers.Get("Content-Type").find("json") != std::string::npos;
}

// A substring test: an Accept that lists the abbreviated type among others still selects the
// abbreviated form and its own cache key.
bool abbreviated(std::string_view accept) { return accept.find(kAbbreviated) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wall-clock time, unlike now_, because freshness stored in the shared store is compared by other
// processes, whose steady clocks differ.
int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fetched document has factsBytes 0, so only its body counts. A facts-only entry from the fleet
// has no body and counts the size of its shared text.
size_t weight(const Document& d) { return d.body.size() + d.factsBytes; }

}  // namespace

// The whole value is lowercased, and a forbidding word found anywhere in it wins over any max-age.
// "Public, Max-Age=300" gives 300, "max-age=0" gives 0 (a value, not nothing), and "max-age="
// without a digit gives nothing.
std::optional<int64_t> MaxAge(std::string_view cc) {
  const std::string v = lower(cc);
  for (const char* never : {"no-store", "no-cache", "private"})
    if (v.find(never) != std::string::npos) return std::nullopt;
  const size_t at = v.find("max-age=");
  if (at == std::string::npos) return std::nullopt;
  int64_t secs = 0;
  size_t i = at + 8;
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
  // Digits stop being read once secs reaches 100000000, which bounds the value:
  // "max-age=123456789012" yields 123456789 after nine digits.
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && secs < 100000000; ++i)
    secs = secs * 10 + (v[i] - '0');
  return secs;
}

// upstreamTag_ is the first 12 characters of the hash of the upstream's URL string, so fleets
// fronting different upstreams never read each other's shared names.
DocumentCache::DocumentCache(http::URL upstream, store::Store* shared, Clock clock)
    : upstream_(std::move(upstream)),
      shared_(shared),
      upstreamTag_(cache::Hash(upstream_.String()).substr(0, 12)),
      now_(std::move(clock)) {}

// Forcing the full Accept selects the "full" key, and factsOnly lets an entry learnt from the
// fleet answer without fetching the text.
Result<std::shared_ptr<const trust::Facts>> DocumentCache::FullFacts(const Ask& ask) {
  Ask full = ask;
  full.accept = "application/json";
  Result<std::shared_ptr<const Document>> doc = get(full, true);
  if (!doc) return std::move(doc).take_error();
  return (*doc)->facts;  // null when the upstream had no such document
}

// With factsOnly false a facts-only entry is passed over, so the caller receives a document that
// has its body, or else the upstream's own answer.
Result<std::shared_ptr<const Document>> DocumentCache::Get(const Ask& ask) { return get(ask, false); }

// The first character, the leading '/', is skipped, and only %2f or %2F is decoded; other escapes
// stay as sent. "/@s%2Fn" and "/@s/n" both give "facts:<tag>:@s/n".
std::string DocumentCache::sharedName(const std::string& rawPath) const {
  // "/@scope%2fname" and "/@scope/name" are one package.
  std::string name;
  for (size_t i = 1; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && rawPath[i + 1] == '2' &&
        (rawPath[i + 2] == 'f' || rawPath[i + 2] == 'F')) {
      name += '/';
      i += 2;
    } else {
      name += rawPath[i];
    }
  }
  return "facts:" + upstreamTag_ + ":" + name;
}

// The shared text: the time its freshness ends (Unix milliseconds), the
// ETag, and the facts, one per line.
std::optional<DocumentCache::Shared> DocumentCache::loadShared(const std::string& rawPath) {
  Result<std::optional<std::string>> text = shared_->LoadShared(sharedName(rawPath));
  // A failed load and an absent name are treated alike: the caller then goes to the upstream.
  if (!text || !*text) return std::nullopt;  // an outage is the store's to log
  const std::string_view all = **text;
  const size_t first = all.find('\n');
  const size_t second = first == std::string_view::npos ? first : all.find('\n', first + 1);
  // Two newlines are required, so text holding fewer than three lines is ignored.
  if (second == std::string_view::npos) return std::nullopt;
  Shared s;
  // The first line must parse as a number up to the newline with nothing left over; "12x" or an
  // empty line fails.
  if (std::from_chars(all.data(), all.data() + first, s.freshUntil).ptr != all.data() + first) return std::nullopt;
  s.etag = std::string(all.substr(first + 1, second - first - 1));
  Result<trust::Facts> facts = trust::DecodeFacts(all.substr(second + 1));
  // An empty ETag is refused, because revalidating with If-None-Match needs one.
  if (s.etag.empty() || !facts) return std::nullopt;
  auto doc = std::make_shared<Document>();
  doc->status = 200;
  doc->facts = std::make_shared<const trust::Facts>(std::move(*facts));
  doc->factsOnly = true;
  // The size of the whole shared text stands for the weight of these facts, since the entry holds
  // no body.
  doc->factsBytes = all.size();
  s.doc = std::move(doc);
  return s;
}

// Facts whose encoding exceeds kMaxSharedFactsBytes are not published. Without a max-age the
// published freshness ends now, so readers revalidate with the ETag at once. With max-age 300 it
// ends 300000 ms after the current wall time.
void DocumentCache::publish(const std::string& rawPath, const trust::Facts& facts, const std::string& etag,
                            std::optional<int64_t> maxAge) {
  const std::string encoded = trust::EncodeFacts(facts);
  if (encoded.size() > kMaxSharedFactsBytes) return;
  const int64_t freshUntil = wallMillis() + maxAge.value_or(0) * 1000;
  // A fleet that cannot be told loses only the saving; the outage is the
  // store's to log.
  (void)shared_->SaveSharedFor(sharedName(rawPath), std::to_string(freshUntil) + "\n" + etag + "\n" + encoded,
                               kSharedFactsTTL);
}

Result<std::shared_ptr<const Document>> DocumentCache::get(const Ask& ask, bool factsOnly) {
  // The prefix keeps the abbreviated and full forms of the same path apart, as they are different
  // documents.
  const std::string key = (abbreviated(ask.accept) ? "abbreviated " : "full ") + ask.rawPath;
  // An answer fetched with the client's Authorization is neither read from the cache nor kept in
  // it.
  const bool keepable = ask.authorization.empty();
  const bool sharing = keepable && shared_ != nullptr && !abbreviated(ask.accept);
  std::shared_ptr<const Document> stale;
  std::string etag;
  if (keepable) {
    std::lock_guard lock(mu_);
    // A facts-only entry satisfies only a facts request. For Get it is ignored, leaving stale and
    // etag empty, so the fetch below asks for the whole text without If-None-Match.
    if (auto it = entries_.find(key); it != entries_.end() && (factsOnly || !it->second.doc->factsOnly)) {
      // Fresh entries are returned under the lock without touching order_, so a hit does not delay
      // eviction.
      if (now_() < it->second.freshUntil) return it->second.doc;
      stale = it->second.doc;
      etag = it->second.etag;
    }
  }
  bool fromFleet = false;
  // The fleet is consulted only when nothing local exists; a stale local entry's ETag is used
  // instead.
  if (sharing && factsOnly && !stale) {
    if (std::optional<Shared> s = loadShared(ask.rawPath)) {
      // Remaining wall-clock freshness is carried into steady-clock time: 5000 ms left in the
      // store becomes an entry fresh for 5000 ms of now_.
      const int64_t left = s->freshUntil - wallMillis();
      if (left > 0) {
        keep(key, s->doc, s->etag, now_() + std::chrono::milliseconds(left));
        return s->doc;
      }
      // Expired shared facts become the stale copy to revalidate, and fromFleet records that a 304
      // should refresh them for the fleet.
      stale = std::move(s->doc);
      etag = std::move(s->etag);
      fromFleet = true;
    }
  }

  http::ClientRequest fetch;
  http::URL u = upstream_;
  u.rawPath = ask.rawPath;
  // The client's query string is never sent upstream; the key would not tell apart documents that
  // differed by it.
  u.rawQuery = "";
  fetch.url = u.String();
  // An empty Accept means the full document.
  fetch.headers.Set("Accept", ask.accept.empty() ? "application/json" : ask.accept);
  fetch.headers.Set("Accept-Encoding", "identity");  // the text is read and edited
  if (!ask.userAgent.empty()) fetch.headers.Set("User-Agent", ask.userAgent);
  if (!ask.authorization.empty()) fetch.headers.Set("Authorization", ask.authorization);
  if (!etag.empty()) fetch.headers.Set("If-None-Match", etag);
  fetch.timeout = kFetchTimeout;
  fetch.followRedirects = true;
  fetch.cancelled = ask.cancelled;

  auto doc = std::make_shared<Document>();
  bool tooLarge = false;
  // The head callback records status and headers. The body callback stops the transfer by
  // returning false once the total would exceed kMaxDocumentBytes; a chunk that would cross the
  // bound is not appended.
  http::ClientOutcome out = http::Do(
      fetch,
      [&](const http::ClientResponse& head) {
        doc->status = head.status;
        doc->headers = head.headers;
        return true;
      },
      [&](std::string_view chunk) {
        tooLarge = doc->body.size() + chunk.size() > kMaxDocumentBytes;
        if (!tooLarge) doc->body.append(chunk);
        return !tooLarge;
      });
  if (!out.headReceived) return Error(std::string(kDocumentUpstreamError));
  // Checked before the read error, so an oversize body is reported as too large whatever error the
  // stopped transfer left.
  if (tooLarge) return Error(std::string(kDocumentTooLarge));
  if (!out.error.ok()) return Error(std::string(kDocumentReadError));

  const std::optional<int64_t> maxAge = MaxAge(doc->headers.Get("Cache-Control"));
  // With no usable max-age, freshUntil equals now, so the kept entry is already stale and only
  // saves a re-read through If-None-Match.
  const auto freshUntil = now_() + std::chrono::seconds(maxAge.value_or(0));
  // A 304 without a stale copy cannot occur from this cache's own ETag, but would fall through and
  // be returned as a non-200 answer with null facts.
  if (doc->status == 304 && stale) {
    keep(key, stale, etag, freshUntil);
    // The upstream vouched for the fleet's facts again: the others may skip
    // asking while the new max-age holds.
    if (fromFleet && maxAge.value_or(0) > 0) publish(ask.rawPath, *stale->facts, etag, maxAge);
    return stale;
  }
  const std::string encoding = lower(doc->headers.Get("Content-Encoding"));
  // Non-200, non-JSON and encoded answers are returned with null facts and not kept. Any stale
  // entry for the key is left as it was.
  if (doc->status != 200 || !isJSON(doc->headers) || (!encoding.empty() && encoding != "identity"))
    return std::shared_ptr<const Document>(std::move(doc));
  Result<trust::Facts> facts = trust::ReadFacts(doc->body);
  if (!facts) return Error::WrapAs(std::string(kDocumentUnreadable), facts.error());
  doc->facts = std::make_shared<const trust::Facts>(std::move(*facts));
  std::shared_ptr<const Document> done = std::move(doc);
  const std::string newTag = done->headers.Get("ETag");
  // An answer is kept only if it can be reused: fresh by max-age or revalidated by ETag. Answers
  // setting cookies are never kept.
  if (keepable && (maxAge || !newTag.empty()) && !done->headers.Has("Set-Cookie")) {
    keep(key, done, newTag, freshUntil);
    if (sharing && !newTag.empty()) publish(ask.rawPath, *done->facts, newTag, maxAge);
  } else if (keepable) {
    std::lock_guard lock(mu_);
    drop(key);
  }
  return done;
}

// One document may take at most a quarter of kDocumentCacheBytes (64 MiB of 256). An existing
// entry under the key is dropped first so bytes_ is not counted twice; entries are then evicted
// from the front of order_ until the total fits.
void DocumentCache::keep(const std::string& key, std::shared_ptr<const Document> doc, std::string etag,
                         std::chrono::steady_clock::time_point freshUntil) {
  const size_t size = weight(*doc);
  if (size > kDocumentCacheBytes / 4) return;
  std::lock_guard lock(mu_);
  drop(key);
  order_.push_back(key);
  entries_[key] = Entry{std::move(doc), std::move(etag), freshUntil, std::prev(order_.end())};
  bytes_ += size;
  while (bytes_ > kDocumentCacheBytes && !order_.empty()) drop(order_.front());
}

// The caller must hold mu_. An unknown key does nothing.
void DocumentCache::drop(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= weight(*it->second.doc);
  order_.erase(it->second.place);
  entries_.erase(it);
}

}  // namespace quenlatch::proxy
