#include "engine/decision.h"

namespace quenlatch::engine {

std::string_view Classify(int64_t score) {
  if (score >= 70) return kBlocked;
  if (score >= 30) return kWarning;
  return kSafe;
}

}  // namespace quenlatch::engine
