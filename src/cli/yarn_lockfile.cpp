/*
 * Checks, before a yarn command runs, whether the project's yarn.lock would make yarn 1 fetch
 * packages through a tunnel. YarnTunnelledURL first tests the program name with isYarn, then uses
 * fetches to find the subcommand and any --cwd directory, and only then reads and parses
 * yarn.lock. Each package's resolved URL, or its origin when resolved is empty, has its #fragment
 * cut and is tested by tunnelled. A failed read or parse, or a lockfile in another format, gives
 * nothing rather than an error. YarnTunnelMessage builds the text shown for the URL found.
 */
#include "cli/yarn_lockfile.h"

#include <array>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "lockfile/lockfile.h"

namespace quenlatch::cli {
namespace {

// Subcommands taken as downloading. Any other named subcommand, such as run, makes
// YarnTunnelledURL return nothing.
constexpr std::array<std::string_view, 7> kFetching = {"install", "add",    "upgrade", "upgrade-interactive",
                                                       "remove",  "import", "up"};

bool isYarn(const std::string& program) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is compared
  // whole; "/usr/local/bin/yarn" compares "yarn".
  const std::string_view base = std::string_view(program).substr(program.rfind('/') + 1);
  return base == "yarn" || base == "yarnpkg" || base == "yarn.js" || base == "yarn.cjs";
}

// The subcommand (first word that is not a flag) and the project directory.
bool fetches(const std::vector<std::string>& command, std::string& project) {
  std::string sub;
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string& a = command[i];
    // Both --cwd DIR and --cwd=DIR set the project, and the last one given wins. A trailing --cwd
    // with no value falls through to the flag check and is skipped.
    if (a == "--cwd" && i + 1 < command.size()) {
      project = command[++i];
    } else if (a.starts_with("--cwd=")) {
      project = a.substr(6);
    } else if (sub.empty() && !a.starts_with("-")) {
      sub = a;
    }
  }
  // Flags alone, or a bare yarn, means install, so an empty subcommand counts as fetching.
  if (sub.empty()) return true;
  for (std::string_view f : kFetching) {
    if (sub == f) return true;
  }
  return false;
}

// A `resolved` value yarn would fetch through a tunnel: https://, or the
// public registry's hosts over http:// (which yarn upgrades).
bool tunnelled(std::string_view url) {
  if (url.starts_with("https://")) return true;
  for (std::string_view host : {"http://registry.yarnpkg.com/", "http://registry.npmjs.org/"}) {
    if (url.starts_with(host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> YarnTunnelledURL(const std::vector<std::string>& command) {
  if (command.empty() || !isYarn(command[0])) return std::nullopt;
  std::string project = ".";
  if (!fetches(command, project)) return std::nullopt;
  Result<std::string> text = fs::ReadFile(path::Join(project, "yarn.lock"));
  if (!text) return std::nullopt;
  Result<lockfile::Lockfile> lock = lockfile::Parse("yarn.lock", *text);
  // Only the classic yarn 1 format counts; a yarn.lock parsed as any other format returns nothing.
  if (!lock || lock->format != lockfile::Format::kYarnClassic) return std::nullopt;
  for (const lockfile::Package& p : lock->packages) {
    // A git dependency yarn fetches as an https:// archive counts too.
    std::string_view url = p.resolved.empty() ? std::string_view(p.origin) : std::string_view(p.resolved);
    // The #hash is cut before the test and before returning, so ".../ms-2.1.3.tgz#abc" is reported
    // as ".../ms-2.1.3.tgz". Only the first match, in lockfile order, is returned.
    url = url.substr(0, url.find('#'));
    if (tunnelled(url)) return std::string(url);
  }
  return std::nullopt;
}

// The url is inserted as given into otherwise fixed text.
std::string YarnTunnelMessage(const std::string& url) {
  return "yarn.lock resolves packages to https:// URLs such as " + url +
         ", which yarn 1 downloads through an HTTPS tunnel; the proxy cannot scan what a tunnel carries and "
         "refuses it, and yarn would retry each refusal for many seconds before failing. Nothing was "
         "installed. Install with npm through the proxy instead (quenlatch proxy wrap -- npm install), which "
         "sends such URLs to its registry, the proxy. See docs/clients.md.";
}

}  // namespace quenlatch::cli
