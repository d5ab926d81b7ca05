#include "cli/client_env.h"

#include "base/path.h"

namespace quenlatch::cli {

std::vector<std::string> ClientEnvironment(int64_t port, const std::string& clientsDir) {
  // The registry is the proxy itself: yarn 1 forces HTTPS for the public
  // registry's own host names, so those could only be reached by a tunnel.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  const std::string registry = proxy + "/";
  const auto dir = [&clientsDir](const char* name) { return path::Join(clientsDir, name); };
  return {
      // npm. "always" sends lockfile URLs of any registry host (yarn's
      // included) to the configured registry instead of to their host.
      "npm_config_registry=" + registry,
      "npm_config_proxy=" + proxy,
      "npm_config_https_proxy=" + proxy,
      "npm_config_noproxy=",
      "npm_config_replace_registry_host=always",
      "npm_config_cache=" + dir("npm"),
      // pnpm. Its lockfile names no tarball URL for registry packages; a
      // refused tunnel is retried briefly rather than with pnpm's minute
      // of back-off.
      "pnpm_config_registry=" + registry,
      "pnpm_config_proxy=" + proxy,
      "pnpm_config_https_proxy=" + proxy,
      "pnpm_config_noproxy=",
      "pnpm_config_store_dir=" + dir("pnpm-store"),
      "pnpm_config_cache_dir=" + dir("pnpm-cache"),
      "pnpm_config_fetch_retry_mintimeout=200",
      "pnpm_config_fetch_retry_maxtimeout=1000",
      // yarn 1 reads npm's registry and proxy entries above, and its own.
      "YARN_REGISTRY=" + registry,
      "YARN_CACHE_FOLDER=" + dir("yarn"),
      "YARN_HTTPS_PROXY=" + proxy,
      "YARN_PROXY=" + proxy,
  };
}

}  // namespace quenlatch::cli
