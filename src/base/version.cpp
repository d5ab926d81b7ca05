#include "base/version.h"

namespace quenlatch::base {

std::string_view Version() { return QUENLATCH_VERSION; }

}  // namespace quenlatch::base
