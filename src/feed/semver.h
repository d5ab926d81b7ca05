#pragma once

#include <optional>
#include <string_view>

// Version precedence for the feed's ranges: major.minor.patch, then the
// pre-release part (a release ranks above its pre-releases), build metadata
// ignored. A leading "v" or "=" is allowed.
namespace quenlatch::feed {

// -1, 0 or 1 as a ranks below, with or above b; nothing when either is not
// a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace quenlatch::feed
