#include "proxy/profile.h"

namespace quenlatch::proxy {

std::optional<Profile> ParseProfile(std::string_view name) {
  if (name == "standard") return Profile::kStandard;
  if (name == "precise") return Profile::kPrecise;
  return std::nullopt;
}

std::string_view ProfileName(Profile p) { return p == Profile::kPrecise ? "precise" : "standard"; }

}  // namespace quenlatch::proxy
