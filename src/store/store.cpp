/*
 * Picks the store the options name: the file store for an empty or "file" URL, else a Redis store
 * whose password comes from the URL or, failing that, from QUENLATCH_REDIS_PASSWORD.
 */
#include "store/store.h"

#include <cstdlib>

#include "store/file_store.h"
#include "store/redis_store.h"

namespace quenlatch::store {

bool IsFileURL(const std::string& url) { return url.empty() || url == "file"; }

bool IsUnavailable(const Error& err) { return err.Is(std::errc::not_connected); }

Result<std::unique_ptr<Store>> Open(const Options& opts) {
  if (IsFileURL(opts.url)) {
    return std::unique_ptr<Store>(std::make_unique<FileStore>(opts.reportsDir, opts.cacheDir, opts.cacheTTL, opts.findingsDir));
  }
  const char* password = std::getenv("QUENLATCH_REDIS_PASSWORD");
  Result<RedisAddress> addr = ParseRedisURL(opts.url, password != nullptr ? password : "");
  if (!addr) return addr.error();
  // A positive timeout from the URL's "?timeout=" beats the option; a URL without one leaves 0, so
  // opts.timeout applies.
  const auto timeout = addr->timeout.count() > 0 ? addr->timeout : opts.timeout;
  return std::unique_ptr<Store>(std::make_unique<RedisStore>(std::move(*addr), timeout, opts.cacheTTL));
}

}  // namespace quenlatch::store
