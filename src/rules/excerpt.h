#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlatch::rules {

// Context kept on each side of a match, and the most an excerpt shows.
inline constexpr size_t kExcerptContext = 40;
inline constexpr size_t kMaxExcerptBytes = 160;

// The text of content[begin, end) with up to kExcerptContext bytes of
// context on each side, the context cut at line ends, the whole at most
// kMaxExcerptBytes bytes of content. No UTF-8 sequence is cut in two.
// Control bytes and bytes that are not valid UTF-8 are written as \xNN, so
// the excerpt can go to a terminal as is.
std::string Excerpt(std::string_view content, size_t begin, size_t end);

// content with control bytes and invalid UTF-8 written as \xNN.
std::string EscapeBytes(std::string_view content);

}  // namespace quenlatch::rules
