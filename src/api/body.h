#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/io.h"
#include "json/value.h"

namespace quenlatch::api::detail {

// A scan request names a path: a body larger than this is refused.
inline constexpr size_t kMaxBody = 1 << 20;

struct FirstValue {
  Result<json::Value> value = json::Value{};
  bool tooLarge = false;  // no complete value within kMaxBody bytes
};

// Reads the body until its first JSON value is complete, the body ends, or
// more than kMaxBody bytes came; what follows the value is neither read nor
// examined. Each byte is looked at a bounded number of times, so the cost
// is linear in the body.
FirstValue ReadFirstValue(io::Reader& body);

}  // namespace quenlatch::api::detail
