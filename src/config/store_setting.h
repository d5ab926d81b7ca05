#pragma once

#include <string>

#include "base/error.h"

namespace quenlatch::config {

// A top-level string of the configuration file, decoded on its own so that
// it never changes how the other keys decode. "" when the file, the key or
// a usable document is missing; an error only for a key that is present
// but not a string.
Result<std::string> LoadTopString(const std::string& path, const std::string& key);
// The same for a true or false; absent is false.
Result<bool> LoadTopBool(const std::string& path, const std::string& key);

// The top-level "store" (LoadTopString).
Result<std::string> LoadStoreSetting(const std::string& path);

}  // namespace quenlatch::config
