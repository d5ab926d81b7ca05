#pragma once

#include <optional>
#include <string>

#include "feed/index.h"
#include "policy/package.h"

namespace quenlatch::feed {

struct Hit {
  policy::PackageRef package;
  std::string id;  // the advisory's identifier, "MAL-..."
};

// The release that the package.json directly in dir declares, when the
// index lists it as malicious. Nothing for a directory without a readable
// package.json, or one that names no package.
std::optional<Hit> CheckPackageDir(const std::string& dir, const Index& index);

}  // namespace quenlatch::feed
