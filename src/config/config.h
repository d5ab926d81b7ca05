#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

// The optional settings file of the proxy commands, config.json in the state
// directory (state::ConfigPath).
namespace quenlatch::config {

struct FileConfig {
  struct Proxy {
    int64_t port = 0;
    std::string upstream;
  };
  struct Cache {
    bool enabled = false;
    std::string ttl;
  };

  int64_t threshold = 0;
  int64_t workers = 0;
  std::map<std::string, int64_t> rules;  // accepted, and read by nothing
  Proxy proxy;
  Cache cache;
  // The detection profile's name, "" when not set. Decoded on its own after
  // the keys above: whatever it holds never changes how they decode.
  std::string profile;

  // The scan cache's lifetime in nanoseconds: 24 hours without a ttl
  // (whatever enabled says), 0 when disabled or when the ttl is not a valid
  // duration, else the ttl.
  int64_t CacheTTL() const;
};

// Reads and decodes the file, all or nothing. Errors come back unwrapped.
Result<FileConfig> Load(const std::string& path);

}  // namespace quenlatch::config
