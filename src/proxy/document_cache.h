#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "http/client.h"
#include "http/url.h"
#include "store/store.h"
#include "trust/facts.h"

// Package documents as the trust policy reads them: fetched from the
// upstream, their facts read once per ETag, served again while the
// upstream's max-age holds and revalidated with If-None-Match after.
namespace quenlatch::proxy {

// Larger documents are refused rather than served unjudged.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;
// What the cache holds of documents at most, bodies counted.
inline constexpr size_t kDocumentCacheBytes = size_t{256} << 20;

// The facts of a full document a fleet shares: one value per package and
// upstream, valid for the document's ETag, forgotten by the store after a
// day, and never larger than this.
inline constexpr std::chrono::hours kSharedFactsTTL{24};
inline constexpr size_t kMaxSharedFactsBytes = size_t{1} << 20;

// The abbreviated form npm and pnpm ask for.
inline constexpr std::string_view kAbbreviated = "application/vnd.npm.install-v1+json";

struct Document {
  int status = 0;
  http::Headers headers;
  std::string body;
  // For a 200 in JSON: its facts. Null for any other answer, which passes
  // to the client as it came.
  std::shared_ptr<const trust::Facts> facts;
  // Only the facts are known, learnt from the fleet: the text was never
  // fetched here, so the document cannot be served from it.
  bool factsOnly = false;
  size_t factsBytes = 0;  // what the facts' shared text took, for the cache's bound
};

// Why a document could not be had; each is answered 502 with its text.
inline constexpr std::string_view kDocumentUpstreamError = "upstream error";
inline constexpr std::string_view kDocumentTooLarge = "package document too large";
inline constexpr std::string_view kDocumentUnreadable = "package document unreadable";
inline constexpr std::string_view kDocumentReadError = "read error";

class DocumentCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // With a store that shares, the facts of full documents are published to
  // the fleet when fetched, and taken from it before the upstream is asked:
  // while the document's max-age holds, instead of asking; after, by asking
  // with the shared ETag, so that an unchanged document is not fetched nor
  // read again.
  explicit DocumentCache(http::URL upstream, store::Store* shared = nullptr,
                         Clock clock = std::chrono::steady_clock::now);

  struct Ask {
    std::string rawPath;  // "/name" or "/@scope%2fname", as the client sent it
    std::string accept;   // the client's Accept, "" for the full document
    std::string userAgent;
    std::string authorization;  // a document fetched with it is never kept
    std::function<bool()> cancelled;
  };

  // The document, from the cache while fresh, else from the upstream.
  // Errors carry one of the texts above.
  Result<std::shared_ptr<const Document>> Get(const Ask& ask);

  // The facts of the full document, publish times included.
  Result<std::shared_ptr<const trust::Facts>> FullFacts(const Ask& ask);

 private:
  struct Entry {
    std::shared_ptr<const Document> doc;
    std::string etag;
    std::chrono::steady_clock::time_point freshUntil;
    std::list<std::string>::iterator place;  // in order_
  };

  Result<std::shared_ptr<const Document>> get(const Ask& ask, bool factsOnly);
  struct Shared {
    std::shared_ptr<const Document> doc;
    std::string etag;
    int64_t freshUntil = 0;  // Unix milliseconds
  };
  std::optional<Shared> loadShared(const std::string& rawPath);
  void publish(const std::string& rawPath, const trust::Facts& facts, const std::string& etag,
               std::optional<int64_t> maxAge);
  std::string sharedName(const std::string& rawPath) const;

  void keep(const std::string& key, std::shared_ptr<const Document> doc, std::string etag,
            std::chrono::steady_clock::time_point freshUntil);
  void drop(const std::string& key);

  const http::URL upstream_;
  store::Store* const shared_;
  const std::string upstreamTag_;  // tells the fleet's upstreams apart in shared names
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // "full /name" or "abbreviated /name"
  std::list<std::string> order_;          // keys, least recently kept first
  size_t bytes_ = 0;
};

// The max-age of a Cache-Control value in seconds; nothing when it forbids
// keeping the answer (no-store, no-cache, private) or names no max-age.
std::optional<int64_t> MaxAge(std::string_view cacheControl);

}  // namespace quenlatch::proxy
