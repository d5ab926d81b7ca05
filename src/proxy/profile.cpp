#include "proxy/profile.h"

#include "cache/cache.h"

namespace quenlatch::proxy {

std::optional<Profile> ParseProfile(std::string_view name) {
  if (name == "standard") return Profile::kStandard;
  if (name == "precise") return Profile::kPrecise;
  return std::nullopt;
}

std::string_view ProfileName(Profile p) { return p == Profile::kPrecise ? "precise" : "standard"; }

std::string CacheKey(std::string_view tarball, Profile p) {
  std::string digest = cache::Hash(tarball);
  if (p == Profile::kStandard) return digest;
  // The version changes whenever the precise rules change what they decide.
  return cache::Hash("precise-1:" + digest);
}

}  // namespace quenlatch::proxy
