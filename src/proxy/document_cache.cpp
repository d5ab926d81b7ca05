#include "proxy/document_cache.h"

#include <cctype>

#include "proxy/server.h"

namespace quenlatch::proxy {
namespace {

bool isJSON(const http::Headers& headers) {
  return headers.Get("Content-Type").find("json") != std::string::npos;
}

bool abbreviated(std::string_view accept) { return accept.find(kAbbreviated) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<int64_t> MaxAge(std::string_view cc) {
  const std::string v = lower(cc);
  for (const char* never : {"no-store", "no-cache", "private"})
    if (v.find(never) != std::string::npos) return std::nullopt;
  const size_t at = v.find("max-age=");
  if (at == std::string::npos) return std::nullopt;
  int64_t secs = 0;
  size_t i = at + 8;
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && secs < 100000000; ++i)
    secs = secs * 10 + (v[i] - '0');
  return secs;
}

DocumentCache::DocumentCache(http::URL upstream, Clock clock) : upstream_(std::move(upstream)), now_(std::move(clock)) {}

Result<std::shared_ptr<const trust::Facts>> DocumentCache::FullFacts(const Ask& ask) {
  Ask full = ask;
  full.accept = "application/json";
  Result<std::shared_ptr<const Document>> doc = Get(full);
  if (!doc) return std::move(doc).take_error();
  return (*doc)->facts;  // null when the upstream had no such document
}

Result<std::shared_ptr<const Document>> DocumentCache::Get(const Ask& ask) {
  const std::string key = (abbreviated(ask.accept) ? "abbreviated " : "full ") + ask.rawPath;
  const bool keepable = ask.authorization.empty();
  std::shared_ptr<const Document> stale;
  std::string etag;
  if (keepable) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (now_() < it->second.freshUntil) return it->second.doc;
      stale = it->second.doc;
      etag = it->second.etag;
    }
  }

  http::ClientRequest fetch;
  http::URL u = upstream_;
  u.rawPath = ask.rawPath;
  u.rawQuery = "";
  fetch.url = u.String();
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
  if (tooLarge) return Error(std::string(kDocumentTooLarge));
  if (out.error) return Error(std::string(kDocumentReadError));

  const std::optional<int64_t> maxAge = MaxAge(doc->headers.Get("Cache-Control"));
  const auto freshUntil = now_() + std::chrono::seconds(maxAge.value_or(0));
  if (doc->status == 304 && stale) {
    keep(key, stale, etag, freshUntil);
    return stale;
  }
  const std::string encoding = lower(doc->headers.Get("Content-Encoding"));
  if (doc->status != 200 || !isJSON(doc->headers) || (!encoding.empty() && encoding != "identity"))
    return std::shared_ptr<const Document>(std::move(doc));
  Result<trust::Facts> facts = trust::ReadFacts(doc->body);
  if (!facts) return Error::WrapAs(std::string(kDocumentUnreadable), facts.error());
  doc->facts = std::make_shared<const trust::Facts>(std::move(*facts));
  std::shared_ptr<const Document> done = std::move(doc);
  const std::string newTag = done->headers.Get("ETag");
  if (keepable && (maxAge || !newTag.empty()) && !done->headers.Has("Set-Cookie")) {
    keep(key, done, newTag, freshUntil);
  } else if (keepable) {
    std::lock_guard lock(mu_);
    drop(key);
  }
  return done;
}

void DocumentCache::keep(const std::string& key, std::shared_ptr<const Document> doc, std::string etag,
                         std::chrono::steady_clock::time_point freshUntil) {
  const size_t size = doc->body.size();
  if (size > kDocumentCacheBytes / 4) return;
  std::lock_guard lock(mu_);
  drop(key);
  order_.push_back(key);
  entries_[key] = Entry{std::move(doc), std::move(etag), freshUntil, std::prev(order_.end())};
  bytes_ += size;
  while (bytes_ > kDocumentCacheBytes && !order_.empty()) drop(order_.front());
}

void DocumentCache::drop(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.doc->body.size();
  order_.erase(it->second.place);
  entries_.erase(it);
}

}  // namespace quenlatch::proxy
