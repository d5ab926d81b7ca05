#pragma once

#include <string>

#include "http/headers.h"
#include "policy/package.h"

namespace quenlatch::proxy {

// Whether a request path (decoded, without the query) downloads a tarball:
// it ends in .tgz or .tar.gz, in any letter case.
bool IsTarballURL(const std::string& path);

// Whether an answer's Content-Type, parameters aside, is an archive type.
bool IsTarballContent(const http::Headers& headers);

// The package a request path belongs to: "name" or "@scope/name"; "" for a
// path of nothing but slashes. It only labels the log line.
std::string PackageNameFromURL(const std::string& path);

}  // namespace quenlatch::proxy
