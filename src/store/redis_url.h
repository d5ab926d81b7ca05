#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace quenlatch::store {

// Where a Redis server is and how to log in to it.
struct RedisAddress {
  std::string host;
  int port = 6379;
  int64_t db = 0;
  std::string user;                      // empty: the default user
  std::string password;                  // empty: no AUTH
  std::chrono::milliseconds timeout{0};  // from "?timeout=", 0 when not given

  // redis://host:port/db, never with the credentials: the form for logs.
  std::string Describe() const;
};

// Parses redis://[user:password@]host[:port][/db][?timeout=DURATION]. The
// password comes from the URL, else from envPassword. Error messages never
// repeat the URL, since it may hold the password.
Result<RedisAddress> ParseRedisURL(const std::string& url, const std::string& envPassword);

}  // namespace quenlatch::store
