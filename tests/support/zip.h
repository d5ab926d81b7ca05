#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quenlatch::testing {

// A zip archive (deflated entries) holding the files in order, as bytes.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace quenlatch::testing
