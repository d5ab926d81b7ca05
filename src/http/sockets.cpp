#include "http/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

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
}

void UntrackSocket(int fd) {
  std::lock_guard lock(mu);
  tracked.erase(fd);
}

int FindSocket(std::string_view peerIP, int peerPort, int localPort) {
  std::lock_guard lock(mu);
  for (auto& [fd, ends] : tracked) {
    if (learn(fd, ends) && ends.localPort == localPort && ends.peerPort == peerPort && ends.peerIP == peerIP)
      return fd;
  }
  return -1;
}

bool HasUnreadBytes(int fd) {
  char probe;
  const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace quenlatch::http::detail
