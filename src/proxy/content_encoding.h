#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlatch::proxy {

// The body with a gzip or deflate Content-Encoding undone, at most limit
// bytes of it; nothing when the encoding is another one or the body does
// not decode.
std::optional<std::string> decodeContent(std::string_view body, const std::string& encoding, size_t limit);

}  // namespace quenlatch::proxy
