#pragma once

#include <cstddef>
#include <string_view>

namespace quenlatch::json {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and code points above
// U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace quenlatch::json
