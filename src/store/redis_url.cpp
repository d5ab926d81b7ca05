#include "store/redis_url.h"

#include <charconv>

#include "config/duration.h"
#include "http/url.h"

namespace quenlatch::store {
namespace {

constexpr std::string_view kScheme = "redis://";

Error invalid(const std::string& why) { return Error("invalid store URL: " + why); }

// The whole text must be a non-negative decimal: "12x" fails on the leftover characters, "-1"
// fails the sign check.
bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// "[v6]:port", "host:port", "host".
Status parseHostPort(std::string_view hp, RedisAddress& a) {
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [ in host");
    // Brackets are stripped: "[::1]:6380" gives host "::1" and port "6380".
    a.host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("text after ] in host");
      port = rest.substr(1);
    }
  } else {
    // The last colon splits host from port: "cache:7000" gives host "cache"; with no colon the
    // whole text is the host and the port keeps its default.
    const size_t colon = hp.rfind(':');
    a.host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  }
  if (a.host.empty()) return invalid("no host");
  if (!port.empty()) {
    int64_t p = 0;
    // Ports outside 1 to 65535 are rejected.
    if (!parseNumber(port, p) || p < 1 || p > 65535) return invalid("bad port");
    a.port = static_cast<int>(p);
  }
  return Status::Ok();
}

Status parseUserInfo(std::string_view info, RedisAddress& a) {
  // Only the first colon separates user from password, so the password may itself contain colons;
  // both parts are percent-decoded.
  const size_t colon = info.find(':');
  auto user = http::PercentDecode(info.substr(0, colon));
  if (!user) return invalid("bad escape in user");
  a.user = *user;
  if (colon != std::string_view::npos) {
    auto password = http::PercentDecode(info.substr(colon + 1));
    if (!password) return invalid("bad escape in password");
    a.password = *password;
  }
  return Status::Ok();
}

Status parseQuery(std::string_view q, RedisAddress& a) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Only timeout is accepted: "timeout=250ms" gives 250 ms, and any sub-millisecond remainder is
    // truncated.
    if (pair.substr(0, eq) != "timeout" || eq == std::string_view::npos) return invalid("unknown parameter");
    std::optional<int64_t> ns = config::ParseDuration(pair.substr(eq + 1));
    if (!ns || *ns < 1000000) return invalid("timeout must be a duration of 1ms or more");
    a.timeout = std::chrono::milliseconds(*ns / 1000000);
  }
  return Status::Ok();
}

}  // namespace

std::string RedisAddress::Describe() const {
  // A host containing a colon is an IPv6 literal and is bracketed again so the port stays
  // readable.
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(kScheme) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
         std::to_string(db);
}

Result<RedisAddress> ParseRedisURL(const std::string& url, const std::string& envPassword) {
  if (url.rfind(kScheme, 0) != 0) return invalid("want file or redis://host:port[/db]");
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  RedisAddress a;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    if (Status err = parseQuery(rest.substr(q + 1), a); !err.ok()) return err.error();
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A trailing slash with nothing after it leaves the database at its default.
  if (slash != std::string_view::npos && slash + 1 < rest.size()) {
    if (!parseNumber(rest.substr(slash + 1), a.db)) return invalid("database must be a number");
  }
  // Splitting at the last @ puts every earlier @ into the user info.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (Status err = parseUserInfo(authority.substr(0, at), a); !err.ok()) return err.error();
    authority = authority.substr(at + 1);
  }
  if (Status err = parseHostPort(authority, a); !err.ok()) return err.error();
  // A password in the URL takes precedence over envPassword.
  if (a.password.empty()) a.password = envPassword;
  return a;
}

}  // namespace quenlatch::store
