#include "proxy/tunnel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

#include "base/log.h"
#include "http/server.h"

namespace quenlatch::proxy {
namespace {

constexpr const char* kWayRound =
    "Point the client's registry at the proxy over plain HTTP (quenlatch proxy wrap -- <command> does this "
    "for "
    "npm, pnpm and yarn).";

// The registry's public names, which clients and lockfiles use whatever
// the upstream is.
constexpr std::array<std::string_view, 2> kRegistryHosts = {"registry.npmjs.org", "registry.yarnpkg.com"};

struct Authority {
  std::string name;  // lower case; an IPv6 address without its brackets
  int port = -1;     // -1: none given
};

Authority splitAuthority(std::string_view host) {
  Authority a;
  std::string_view portText;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    a.name =
        std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      portText = host.substr(close + 2);
  } else {
    const size_t colon = host.rfind(':');
    a.name = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) portText = host.substr(colon + 1);
  }
  for (char& c : a.name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (!portText.empty() && ec == std::errc() && end == portText.data() + portText.size()) a.port = port;
  return a;
}

bool isLocalAddress(const std::string& name) {
  if (name == "localhost" || name.starts_with("127.") || name == "::1" || name == "0.0.0.0" || name == "::")
    return true;
  char self[256] = {};
  if (::gethostname(self, sizeof self - 1) == 0 && name == self) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const sa_family_t family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    }
    found = name == text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

void RefuseTunnel(http::ResponseWriter& w, const http::Request& r) {
  log::Line("refused CONNECT " + r.host + ": an HTTPS tunnel cannot be scanned");
  w.Header().Set("Connection", "close");
  http::WriteError(w,
                   "quenlatch: refused HTTPS tunnel to " + r.host +
                       ": packages fetched through it could not be scanned. " + kWayRound,
                   403);
}

bool IsOtherHost(const http::Request& r, const std::string& upstreamHost, int ownPort) {
  if (r.scheme.empty()) return false;
  const Authority target = splitAuthority(r.host);
  if (target.name == splitAuthority(upstreamHost).name) return false;
  for (std::string_view registry : kRegistryHosts) {
    if (target.name == registry) return false;
  }
  const int port = target.port >= 0 ? target.port : r.scheme == "https" ? 443 : 80;
  return !(port == ownPort && isLocalAddress(target.name));
}

void RefuseOtherHost(http::ResponseWriter& w, const http::Request& r) {
  log::Line("refused " + r.method + " for " + r.host + ": not the registry this proxy guards");
  http::WriteError(w,
                   "quenlatch: refused request for " + r.host +
                       ": this proxy serves only its registry, and packages from other hosts would not be "
                       "scanned. " +
                       kWayRound,
                   403);
}

}  // namespace quenlatch::proxy
