#pragma once

#include <string_view>

namespace quenlatch::base {

// The version the build was made as ("major.minor.patch").
std::string_view Version();

// The commit the program was built from (twelve hex digits, "-dirty" when
// the tree had changes), or empty when that is not known.
std::string_view Commit();

}  // namespace quenlatch::base
