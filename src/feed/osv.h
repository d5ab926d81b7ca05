#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Advisories in the OSV format, as far as the known-malicious list needs
// them: the identifier, whether it was withdrawn, and which npm releases it
// names, as explicit versions and as ranges.
namespace quenlatch::feed {

// One affected span: from introduced (inclusive; "0" or empty: the first
// release) to fixed (exclusive) or lastAffected (inclusive); open-ended
// when both are empty.
struct Span {
  std::string introduced;
  std::string fixed;
  std::string lastAffected;
  bool operator==(const Span&) const = default;
};

struct Affected {
  std::string name;
  std::vector<std::string> versions;
  std::vector<Span> spans;
  bool operator==(const Affected&) const = default;
};

struct Advisory {
  std::string id;
  std::vector<Affected> affected;
};

// Decodes one record. Nothing (and no error) for a record that is not a
// malicious-package advisory ("MAL-" identifier), that was withdrawn, or
// that names no npm package. Only SEMVER and ECOSYSTEM ranges count; their
// events are read in order.
Result<std::optional<Advisory>> ParseAdvisory(std::string_view json);

// Whether the span covers the version. "0" introduces every version, even
// one that does not parse; otherwise a version that does not parse is not
// covered.
bool Covers(const Span& span, std::string_view version);

}  // namespace quenlatch::feed
