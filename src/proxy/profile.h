#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlatch::proxy {

// Which detection rules a scan applies. standard is the built-in rule
// catalogue; precise weighs capabilities in combination and context.
enum class Profile { kStandard, kPrecise };

// "standard" or "precise"; anything else is no profile.
std::optional<Profile> ParseProfile(std::string_view name);
std::string_view ProfileName(Profile p);

// The scan-cache key of a tarball. standard keys by the tarball's digest;
// precise by a digest of its own, so that the verdicts of the two never mix.
std::string CacheKey(std::string_view tarball, Profile p);

}  // namespace quenlatch::proxy
