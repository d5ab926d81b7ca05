#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust/facts.h"
#include "trust/settings.h"

// The five trust signals a release is weighed by, from its package's facts.
namespace quenlatch::trust {

// The signal names, as reports and log lines carry them.
inline constexpr std::string_view kMinReleaseAge = "trust.min_release_age";
inline constexpr std::string_view kNewInstallScript = "trust.new_install_script";
inline constexpr std::string_view kProvenanceDrop = "trust.provenance_drop";
inline constexpr std::string_view kNewPublisher = "trust.new_publisher";
inline constexpr std::string_view kVersionJump = "trust.version_jump";

struct Signal {
  std::string_view name;
  Action action = Action::kOff;  // warn or block, as configured
  std::string sentence;          // "published 5 h ago; this proxy requires 72 h"
};

struct Assessment {
  std::vector<Signal> signals;  // in the order above
  bool refuse = false;
  // The sentence of the signal that refuses; with a new publisher turning
  // a warning into a refusal, both sentences.
  std::string reason;
  // The signal a refusal names: the first that refuses.
  std::string_view refusedBy;
};

// Weighs one release of the package at the time nowMillis (Unix
// milliseconds). A release the facts do not name is not weighed. Earlier
// releases are those published before it; where times are missing, those
// of lower version.
Assessment Assess(const Facts& facts, std::string_view version, const Settings& settings, int64_t nowMillis);

// How long ago a release was published; nothing when the facts give no
// time for it.
std::optional<int64_t> AgeMillis(const Release& r, int64_t nowMillis);

}  // namespace quenlatch::trust
