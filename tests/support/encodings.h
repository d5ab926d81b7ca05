#pragma once

#include <string>

// Content-Encodings a server may put on a body.
namespace quenlatch::testing {

// deflate as HTTP names it: zlib-wrapped, or raw when raw.
std::string Deflate(const std::string& data, bool raw = false);
std::string Brotli(const std::string& data);

}  // namespace quenlatch::testing
