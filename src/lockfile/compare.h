#pragma once

#include <vector>

#include "lockfile/lockfile.h"

// What a change to a lockfile does to the packages it installs.
namespace quenlatch::lockfile {

struct Change {
  enum class Kind { kAdded, kRemoved, kChanged };
  Kind kind = Kind::kAdded;
  Package before;  // removed and changed
  Package after;   // added and changed
};

// By package name: a release (version, or source for git and local ones)
// only in after is added, one only in before removed; where a name loses
// releases and gains others, each gained one is paired with a lost one as a
// change, in the order of their text. Workspace packages are left out. In order of
// names, then releases.
std::vector<Change> Compare(const std::vector<Package>& before, const std::vector<Package>& after);

}  // namespace quenlatch::lockfile
