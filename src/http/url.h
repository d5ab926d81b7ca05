#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlatch::http {

// A URL split into its parts. The path is kept as written (escaped); Path()
// decodes it.
struct URL {
  std::string scheme;
  std::string host;  // with the port, if any
  std::string rawPath;
  std::string rawQuery;

  // scheme://host + rawPath [+ "?" + rawQuery]
  std::string String() const;
};

// Parses a URL leniently, as a configuration value: "registry.example" is
// a path, not an error. Fails on control characters, a missing scheme
// before "://", and a port that is not a number.
Result<URL> ParseURL(std::string_view s);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace quenlatch::http
