/*
 * Keeps the two built-in engines as function-local statics and finds them by exact name; CacheKey
 * folds an engine's cache version into a tarball's digest.
 */
#include "engine/engine.h"

#include "cache/cache.h"
#include "engine/precise.h"
#include "engine/standard.h"

namespace quenlatch::engine {

const Engine& Standard() {
  static const StandardEngine standard;
  return standard;
}

const Engine* Find(std::string_view name) {
  static const PreciseEngine precise;
  for (const Engine* e : {&Standard(), static_cast<const Engine*>(&precise)}) {
    if (e->Name() == name) return e;
  }
  return nullptr;
}

std::string CacheKey(std::string_view tarball, const Engine& engine) {
  std::string digest = cache::Hash(tarball);
  // An empty version keeps the bare digest, so standard-profile keys equal plain tarball hashes.
  if (engine.CacheVersion().empty()) return digest;
  return cache::Hash(std::string(engine.CacheVersion()) + ":" + digest);
}

}  // namespace quenlatch::engine
