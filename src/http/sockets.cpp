#include "http/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenlatch::http::detail {
namespace {

// Both ends of a connected socket, learnt once: they do not change.
struct Ends {
  bool known = false;
  int localPort = -1;
  int peerPort = -1;
  std::string peerIP;
};

std::mutex mu;
std::unordered_map<int, Ends> tracked;
// The sockets whose ends are known, by local port: the client connects
// from a different local port on each connection it holds open.
std::unordered_multimap<int, int> byLocalPort;
std::vector<int> unlearnt;  // tracked, ends not known yet

// The port and, for the peer, the address text of one end of a socket.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

std::string addressOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

// Learns the socket's ends once it is connected.
bool learn(int fd, Ends& e) {
  if (e.known) return true;
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  e = {true, portOf(local), portOf(peer), addressOf(peer)};
  return true;
}

}  // namespace

void TrackSocket(int fd) {
  std::lock_guard lock(mu);
  tracked[fd] = Ends{};
  unlearnt.push_back(fd);
}

void UntrackSocket(int fd) {
  std::lock_guard lock(mu);
  auto it = tracked.find(fd);
  if (it == tracked.end()) return;
  if (it->second.known) {
    auto [from, to] = byLocalPort.equal_range(it->second.localPort);
    for (auto i = from; i != to; ++i) {
      if (i->second == fd) {
        byLocalPort.erase(i);
        break;
      }
    }
  }
  std::erase(unlearnt, fd);
  tracked.erase(it);
}

int FindSocket(std::string_view peerIP, int peerPort, int localPort) {
  std::lock_guard lock(mu);
  // Sockets connected since the last call are learnt first; those known
  // are found by their local port without a walk over every socket.
  std::erase_if(unlearnt, [](int fd) {
    Ends& ends = tracked[fd];
    if (!learn(fd, ends)) return false;
    byLocalPort.emplace(ends.localPort, fd);
    return true;
  });
  auto [from, to] = byLocalPort.equal_range(localPort);
  for (auto i = from; i != to; ++i) {
    const Ends& ends = tracked[i->second];
    if (ends.peerPort == peerPort && ends.peerIP == peerIP) return i->second;
  }
  return -1;
}

bool HasUnreadBytes(int fd) {
  char probe;
  const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace quenlatch::http::detail
