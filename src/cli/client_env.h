#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The settings that point npm, pnpm and yarn 1 at the proxy for one wrapped
// command, as environment entries (NAME=value): each client reads its own
// prefix, so nothing in the user's configuration files changes. Every
// client gets the proxy as its registry and as its HTTP and HTTPS proxy, and
// a cache of its own under clientsDir, so that a package already in the
// client's usual cache cannot install without passing the proxy.
namespace quenlatch::cli {

std::vector<std::string> ClientEnvironment(int64_t port, const std::string& clientsDir);

}  // namespace quenlatch::cli
