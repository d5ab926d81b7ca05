#pragma once

#include <optional>
#include <string>
#include <vector>

// yarn 1 downloads a lockfile's `resolved` URLs as they stand and always
// upgrades the public registry's host names to HTTPS, so behind a plain
// proxy each such download asks for a tunnel, which the proxy refuses. yarn
// takes every refused tunnel for a network outage and retries it for many
// seconds (the count is not a setting). wrap looks first and says so at
// once instead.
namespace quenlatch::cli {

// For a yarn command that may download packages (no subcommand, install,
// add, upgrade, upgrade-interactive, remove, import), the first https://
// URL, or public-registry URL, that the project's yarn.lock resolves to;
// the project is the working directory, or yarn's --cwd. Nothing for any
// other command, or when there is no such lockfile or URL.
std::optional<std::string> YarnTunnelledURL(const std::vector<std::string>& command);

// The error wrap prints for such a URL: what happens and what to do.
std::string YarnTunnelMessage(const std::string& url);

}  // namespace quenlatch::cli
