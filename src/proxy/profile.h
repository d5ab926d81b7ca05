#pragma once

#include <optional>
#include <string_view>

namespace quenlatch::proxy {

// Which detection rules a scan applies. standard is the built-in rule
// catalogue; precise weighs capabilities in combination and context.
enum class Profile { kStandard, kPrecise };

// "standard" or "precise"; anything else is no profile.
std::optional<Profile> ParseProfile(std::string_view name);
std::string_view ProfileName(Profile p);

}  // namespace quenlatch::proxy
