#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"

// Bearer tokens for an API that others can reach.
namespace quenlatch::api {

// The token in the file, read once: a regular file that only its owner may
// read or write, holding one token of visible ASCII characters (surrounding
// white space, such as a final newline, is dropped). Errors name the file.
Result<std::string> ReadTokenFile(const std::string& path);

// Whether the request carries "Authorization: Bearer <token>" with this
// token. The scheme is matched without regard to case; the token is
// compared in constant time.
bool Authorized(const http::Request& r, std::string_view token);

// 401 with WWW-Authenticate: Bearer and a small JSON error.
void WriteUnauthorized(http::ResponseWriter& w);

}  // namespace quenlatch::api
