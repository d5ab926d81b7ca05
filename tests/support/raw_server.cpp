/*
 * RawServer listens on loopback at a kernel-chosen port and gives each accepted socket to the
 * serve function on a thread of its own. An acceptor thread and the destructor share conns_,
 * threads_ and stopping_ under mu_. The destructor sets stopping_, shuts down the listening socket
 * and every connection so that blocked accept and read calls return, and then joins the threads
 * and closes the descriptors. The free functions are helpers for serve functions and for tests
 * that count leaked descriptors or temporary files.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quenlatch::testing {

RawServer::RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("raw server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void RawServer::acceptLoop() {
  for (;;) {
    // After the destructor shuts down the listening socket, this call returns. The check under the
    // lock then ends the loop.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A connection accepted just as stopping begins is closed here, because the destructor has
      // already shut down the ones it knows.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    conns_.push_back(fd);
    // Each fd stays in conns_ and is closed by the destructor after its thread is joined.
    threads_.emplace_back([this, fd] { serve_(fd); });
  }
}

RawServer::~RawServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Done under the lock, so that no connection can be added after the shutdowns and miss one.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  // Closing only after every join keeps a descriptor number from being reused while a serve
  // function still holds it.
  for (int fd : conns_) ::close(fd);
  ::close(listenFd_);
}

std::string ReadHead(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // One byte at a time, so nothing past the blank line is consumed, and a body stays in the
    // socket for the caller.
    if (::read(fd, &c, 1) != 1) return "";
    head.push_back(c);
  }
  return head.find("\r\n\r\n") == std::string::npos ? "" : head;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t OpenFiles() {
  size_t n = 0;
  // The iterator's own descriptor on the fd directory is in the listing, and it is counted too.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor closed since the listing has no target: not an open file.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && !target.starts_with("socket:")) ++n;
  }
  return n;
}

size_t TempEntries(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  size_t n = 0;
  // Uses TMPDIR when it is set and non-empty, and /tmp otherwise.
  for (const auto& e : std::filesystem::directory_iterator(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) {
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace quenlatch::testing
