#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quenlatch::testing {

// A zip archive holding the files in order, as bytes: deflated, or stored
// as they are (so that a test can find an entry's bytes and spoil them).
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files, bool stored = false);

}  // namespace quenlatch::testing
