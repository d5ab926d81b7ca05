#pragma once

#include <string>
#include <utility>
#include <vector>

#include "audit/lockfile_audit.h"

// What a release brings that the one it replaces did not: the questions a
// reviewer of a lockfile change asks first.
namespace quenlatch::audit {

struct Gains {
  std::vector<std::pair<std::string, std::string>> installScripts;  // hook, command: new or changed
  std::vector<std::string> capabilities;  // in the order of kCapabilities
  std::vector<std::string> dependencies;  // names, sorted
};

// The capabilities signals stand for, in the order they are reported.
inline constexpr const char* kCapabilities[] = {
    "network access",    "child processes",          "filesystem writes outside the package",
    "environment reads", "dynamic code",             "obfuscated code",
};

// The capabilities a judged release shows: each rule of either profile
// that stands for one counts.
std::vector<std::string> Capabilities(const LockedVerdict& v);

// What after has that before lacks; before null for a package new to the
// lockfile, which gains all it has. Nothing is known of a side that was
// not judged or has no package.json.
Gains GainsOf(const LockedVerdict* before, const LockedVerdict& after);

}  // namespace quenlatch::audit
