/*
 * Validates listen addresses by parsing them with inet_pton and printing them back with inet_ntop.
 * The canonical form is therefore what inet_ntop writes. The other helpers classify or format host
 * strings in that form.
 */
#include "http/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quenlatch::http {
namespace {

Error invalid(std::string_view text) {
  return Error("invalid listen address \"" + std::string(text) +
               "\": want an IP address such as 127.0.0.1, ::1, 0.0.0.0 or ::, without a port");
}

}  // namespace

Result<std::string> ParseListenHost(std::string_view text) {
  // Only the exact lowercase "localhost" is special; it is returned as is and not resolved.
  if (text == kLoopback) return std::string(kLoopback);
  std::string_view inner = text;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  const std::string s(inner);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inner.size() == text.size() && ::inet_pton(AF_INET, s.c_str(), &v4) == 1)
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6{};
  // inet_pton accepts no port or zone, so "[::1]:8080" and "fe80::1%eth0" fail here.
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return invalid(text);
  // An IPv4 address written in IPv6 form is listened on as IPv4.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out));
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == kLoopback || host == "::1") return true;
  const std::string s(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

bool IsEveryInterface(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string DescribeListen(std::string_view host, int64_t port) {
  const std::string p = ":" + std::to_string(port);
  // Every-interface gets a bare port. An IPv6 host is bracketed so its colons stay apart from the
  // port: "fd00::2" gives "[fd00::2]:8080".
  if (IsEveryInterface(host)) return p;
  if (host == kLoopback) return "127.0.0.1" + p;
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]" + p;
  return std::string(host) + p;
}

}  // namespace quenlatch::http
