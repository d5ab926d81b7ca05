#include "base/version.h"

namespace quenlatch::base {

std::string_view Version() { return QUENLATCH_VERSION; }

// The programs' build defines the commit in a source of its own, so that a
// new commit relinks them without recompiling the library; whatever links
// the library alone (the tests) knows no commit.
[[gnu::weak]] std::string_view Commit() { return {}; }

}  // namespace quenlatch::base
