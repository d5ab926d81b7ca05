/*
 * Test helpers for speaking HTTP over loopback sockets. TestServer runs an http::Server on its own
 * thread at port 0 and reads the chosen port only after the server reports it is listening.
 * RawExchange writes a request byte for byte, reads until the peer closes or the deadline passes,
 * then splits the text into status, headers and a de-chunked body. Get builds on it. The remaining
 * functions probe ports, addresses and IPv6 support so that tests can pick ports or skip
 * themselves.
 */
#include "support/http_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace quenlatch::testing {

TestServer::TestServer(http::Handler handler)
    : server_(std::make_unique<http::Server>(0, std::move(handler))) {
  thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
  // The port is known only once the server has bound, so it is read after this wait and not
  // before.
  if (!server_->WaitListening(std::chrono::seconds(10)))
    throw std::runtime_error("test server did not listen");
  port_ = server_->port();
}

// Shutdown makes ListenAndServe return, and only then can the join finish, so the order matters.
TestServer::~TestServer() {
  (void)server_->Shutdown(std::chrono::seconds(5));
  thread_.join();
}

namespace {

// For "3\r\nabc\r\n0\r\n\r\n" it reads size 3, appends "abc", jumps past the data and its CRLF,
// then stops at size 0. strtoul stops at the first non-hex character, so chunk extensions after
// ';' are ignored. Trailers are dropped, and input that ends early returns what was gathered so
// far.
std::string dechunk(const std::string& s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) return out;
    const size_t n = std::strtoul(s.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (n == 0) return out;
    out += s.substr(eol + 2, n);
    // Skips the chunk's data and the CRLF that follows it.
    pos = eol + 2 + n + 2;
  }
}

}  // namespace

RawResponse RawExchange(int port, const std::string& request, int timeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // send may take only part of the text. If it fails, sending stops, but the answer is still read.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawResponse r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll keeps the deadline checked even while the server stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means the server closed, which ends the answer.
    if (n <= 0) break;
    r.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t headEnd = r.raw.find("\r\n\r\n");
  // Without a blank line only raw is filled, and status stays 0.
  if (headEnd == std::string::npos) return r;
  const std::string head = r.raw.substr(0, headEnd);
  size_t sp = head.find(' ');
  // The status is the three characters after the first space. For "HTTP/1.1 204 No Content" that
  // gives 204.
  r.status = std::atoi(head.substr(sp + 1, 3).c_str());
  size_t pos = head.find("\r\n");
  // Each pass takes the text between this CRLF and the next. The last header has no CRLF inside
  // head, because head was cut before the blank line.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Only leading spaces are dropped from the value; tabs and trailing spaces stay.
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = next;
  }
  r.body = r.raw.substr(headEnd + 4);
  // Only the exact value "chunked" is decoded. A list such as "gzip, chunked" leaves the body as
  // read.
  if (r.headers.Get("Transfer-Encoding") == "chunked") r.body = dechunk(r.body);
  return r;
}

RawResponse Get(int port, const std::string& target, const std::string& extraHeaders) {
  // Connection: close is needed because RawExchange reads until the server closes. Without it the
  // read would run until the timeout.
  return RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                               "Connection: close\r\n\r\n");
}

// Binding to port 0 makes the kernel pick a port. Once the socket is closed, the port is free for
// anyone, so it may be taken before the test uses it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Each try uses a fresh socket, because a socket whose connect failed cannot be reused. A poll
  // on no descriptors serves as a 20 ms sleep between tries.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

bool CanConnect(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 text is tried first, then IPv6. Text that is neither gives false without opening a
  // socket.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  // A non-blocking connect usually reports EINPROGRESS. Writability within 3 s shows that it
  // finished, and SO_ERROR tells whether it succeeded.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t errLen = sizeof err;
    ok = ::poll(&p, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding ::1 at port 0 is enough to show the address is configured; nothing listens.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string NonLoopbackAddress(int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop stops at the first match. Interfaces that are down, loopback, or (for IPv6)
  // link-local are skipped.
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quenlatch::testing
