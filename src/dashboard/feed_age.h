#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "store/store.h"

namespace quenlatch::dashboard {

// When the known-malicious list was made (seconds since 1970), as a server
// without a list of its own in memory sees it: the one the fleet shares in
// the store, else this machine's index file; 0 when there is neither. Read
// again at most every half minute.
std::function<int64_t()> FeedUpdatedFrom(store::Store& st);

// The "updated" line of an index's header; 0 when it has none.
int64_t UpdatedOfIndex(std::string_view text);

}  // namespace quenlatch::dashboard
