#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlatch::http {

// The body with a gzip, deflate or br Content-Encoding undone, at most limit
// bytes of it; nothing when the encoding is another one or the body does
// not decode. *cut, when given, tells whether the decoded body went on past
// the limit.
std::optional<std::string> DecodeContent(std::string_view body, const std::string& encoding, size_t limit,
                                         bool* cut = nullptr);

}  // namespace quenlatch::http
