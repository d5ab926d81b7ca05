#pragma once

#include <string_view>

namespace quenlatch::base {

// The version the build was made as ("major.minor.patch").
std::string_view Version();

}  // namespace quenlatch::base
