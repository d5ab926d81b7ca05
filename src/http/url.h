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

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the host (without
// brackets) and the port, defaultPort when none is given; false when the
// port is not a number from 1 to 65535.
bool SplitHostPort(std::string_view hostPort, std::string_view defaultPort, std::string& host,
                   std::string& port);

// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace quenlatch::http
