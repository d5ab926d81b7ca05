/*
 * Splits URL text into scheme, host with port, raw path and raw query, and joins those parts back
 * into text; it also splits host:port for dialing and validates percent escapes. ParseURL peels
 * the text from left to right: first the fragment, then the scheme, the query, and an authority
 * after "//". The host's port and the path's escapes are checked by the helpers defined above it.
 * SplitHostPort stands apart and is stricter, also checking the port's range.
 */
#include "http/url.h"

namespace quenlatch::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A scheme must begin with a letter; digits and + - . are allowed only after the first character.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

Error parseError(std::string_view s, std::string_view what) {
  std::string quoted = "\"";
  quoted.append(s).append("\"");
  return Error("parse " + quoted + ": " + std::string(what));
}

// An IPv6 literal is bracketed, and only ":port" may follow it; a port is
// digits.
Status checkHostPort(std::string_view s, std::string_view hostPort) {
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return parseError(s, "missing ']' in host");
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return parseError(s, "invalid port \"" + std::string(rest) + "\" after host");
    port = rest;
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port, so "a:b:80" yields ":80".
    port = hostPort.substr(colon);
  }
  if (port.empty()) return Status::Ok();
  // port still carries its leading ':', skipped here; a bare ":" therefore leaves no digits and
  // passes.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return parseError(s, "invalid port \"" + std::string(port) + "\" after host");
  }
  return Status::Ok();
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after '%': in "a%4" the '%' is at i=1 and 3 >= 3, so it
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41", hi is 4 and lo is 1, giving byte 65.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) out += "//" + host;
  out += rawPath;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    // The cast keeps bytes of 0x80 and above, such as UTF-8, from reading as negative and being
    // rejected.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return parseError(s, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = s;
  // The fragment is dropped entirely, and String() never restores it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme is letters, digits, + - . before the first ':'; a ':' first is
  // an error.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return parseError(s, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      // Only ASCII letters are lowered; other scheme characters stay as they are.
      for (char& ch : u.scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      rest.remove_prefix(i + 1);
      break;
    }
    // A non-scheme character ends the search: "/a:b" stops at '/'. Text made only of scheme
    // characters with no ':', such as "registry.example", has no scheme and becomes a path, while
    // "localhost:8080" reads as scheme "localhost" with path "8080".
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view hostPort = authority;
    // Userinfo up to the last '@' is dropped; host keeps only what follows it.
    if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
    if (Status err = checkHostPort(s, hostPort); !err.ok()) return err.error();
    u.host = std::string(hostPort);
  }
  u.rawPath = std::string(rest);
  // Decoding here only validates the escapes; rawPath keeps them as written.
  if (!PercentDecode(u.rawPath)) return parseError(s, "invalid URL escape");
  return u;
}

bool SplitHostPort(std::string_view hostPort, std::string_view defaultPort, std::string& host,
                   std::string& port) {
  std::string_view rest;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPort.substr(1, close - 1));
    rest = hostPort.substr(close + 1);
  } else if (size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = std::string(hostPort.substr(0, colon));
    rest = hostPort.substr(colon);
  } else {
    host = std::string(hostPort);
  }
  if (rest.empty()) {
    port = std::string(defaultPort);
    return true;
  }
  // At most five digits may follow ':', so n cannot overflow int before the range check.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  rest.remove_prefix(1);
  int n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  // Re-rendering normalises the port, so ":080" gives "80".
  port = std::to_string(n);
  return true;
}

}  // namespace quenlatch::http
