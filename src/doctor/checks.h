#pragma once

#include <string>
#include <vector>

// The checks of `quenlatch doctor`: is the install guard set up, and does
// it work? Each answers ok or a problem with what to do about it.
namespace quenlatch::doctor {

struct Check {
  std::string name;  // "npm", "config", "state", "upstream", "feed", "refusal"
  bool ok = false;
  std::string detail;
  std::string fix;  // empty when ok
};

// "ok       npm: ..." or "problem  npm: ...; fix: ...", with a newline.
std::string Format(const Check& c);

// npm's registry and proxy settings, through the npm program. The proxy npm
// uses comes back in proxyURL ("" when none).
Check CheckNpm(std::string& proxyURL);

// The configuration file decodes, and every key and allow entry is known.
Check CheckConfig();
std::vector<std::string> UnknownConfigKeys(const std::string& text);

// The registry trust policy the proxy commands apply: the configuration
// file's, and, with a store that shares (storeURL), per key the stricter of
// it and the fleet's, naming the keys the fleet tightened. A problem only
// when the store cannot be read.
Check CheckTrust(const std::string& storeURL);

// The state directory exists or can be made, and a file can be written in it.
Check CheckStateDir();

// Something answers HTTP at the upstream the proxy commands would use.
Check CheckUpstream(const std::string& upstream);

// The known-malicious list exists and is younger than a week.
Check CheckFeed(int64_t now);

// The proxy at proxyURL refuses its built-in test package.
Check CheckRefusal(const std::string& proxyURL);

}  // namespace quenlatch::doctor
