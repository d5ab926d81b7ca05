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
#include "trust/facts.h"

// Package documents as the trust policy reads them: fetched from the
// upstream, their facts read once per ETag, served again while the
// upstream's max-age holds and revalidated with If-None-Match after.
namespace quenlatch::proxy {

// Larger documents are refused rather than served unjudged.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;
// What the cache holds of documents at most, bodies counted.
inline constexpr size_t kDocumentCacheBytes = size_t{256} << 20;

// The abbreviated form npm and pnpm ask for.
inline constexpr std::string_view kAbbreviated = "application/vnd.npm.install-v1+json";

struct Document {
  int status = 0;
  http::Headers headers;
  std::string body;
  // For a 200 in JSON: its facts. Null for any other answer, which passes
  // to the client as it came.
  std::shared_ptr<const trust::Facts> facts;
};

// Why a document could not be had; each is answered 502 with its text.
inline constexpr std::string_view kDocumentUpstreamError = "upstream error";
inline constexpr std::string_view kDocumentTooLarge = "package document too large";
inline constexpr std::string_view kDocumentUnreadable = "package document unreadable";
inline constexpr std::string_view kDocumentReadError = "read error";

class DocumentCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DocumentCache(http::URL upstream, Clock clock = std::chrono::steady_clock::now);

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

  void keep(const std::string& key, std::shared_ptr<const Document> doc, std::string etag,
            std::chrono::steady_clock::time_point freshUntil);
  void drop(const std::string& key);

  const http::URL upstream_;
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
