/*
 * Drives the relay end to end against upstreams written byte by byte with RawServer, whose
 * callback gets each upstream connection's socket and scripts what it reads and writes. A
 * RelayingServer sits in front and forwards to that upstream's port, and each test checks what the
 * client got, what the upstream saw, how many upstream connections were opened, and the errors the
 * relay recorded. The last test is about the server itself: it checks that blocking handlers each
 * get a thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "http/server.h"
#include "support/http_util.h"
#include "support/raw_server.h"
#include "support/relaying_server.h"

namespace quenlatch::http {
namespace {

using testing::RawExchange;
using testing::RawServer;
using testing::RelayingServer;

// Encodes body in chunked transfer coding, each chunk at most piece bytes with its size in hex:
// 200000 bytes in pieces of 70000 give chunks of 11170, 11170 and ea60, then the empty last chunk.
std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  // The zero-size chunk and an empty trailer end the body.
  return out + "0\r\n\r\n";
}

// The request line's method and target.
std::pair<std::string, std::string> requestLine(const std::string& head) {
  // The target runs from after the first space to the next one, so "GET /a?q=1 HTTP/1.1" gives
  // "GET" and "/a?q=1".
  const size_t sp = head.find(' ');
  return {head.substr(0, sp), head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1)};
}

// A client that keeps one connection for all its requests; answers must
// carry a Content-Length. Gives each answer's body, or "" on a failure.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~KeptAliveClient() { ::close(fd_); }
  // Only an exact "Content-Length: " is found; its value starts 16 characters on, the length of
  // that prefix.
  std::string Get(const std::string& target) {
    if (!testing::WriteAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
    const std::string head = testing::ReadHead(fd_);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return "";
    std::string body(std::strtoul(head.c_str() + at + 16, nullptr, 10), '\0');
    // recv may return less than asked; a close or error before the body is full counts as a
    // failure.
    for (size_t got = 0; got < body.size();) {
      const ssize_t n = ::recv(fd_, body.data() + got, body.size() - got, 0);
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    return body;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Covers a Content-Length body, a chunked body, an HTTP/1.0 body that ends at close, a 100
// Continue to be skipped, a 204 with no body and a 404 passed through as it is.
TEST(Relay, AnswersKeepTheirStatusHeadersAndBodyWhateverTheirFraming) {
  const std::string big(200000, 'b');
  std::string sawHead;
  std::mutex mu;
  const std::map<std::string, std::string> answers = {
      {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kept: 1\r\n\r\nhello"},
      {"/chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 70000)},
      {"/until-close", "HTTP/1.0 200 OK\r\n\r\n" + big},
      {"/interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/empty", "HTTP/1.1 204 No Content\r\nX-Kept: 2\r\n\r\n"},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
  };
  // One upstream connection may carry several requests, so it reads heads until the relay closes
  // it.
  RawServer upstream([&](int fd) {
    for (;;) {
      const std::string head = testing::ReadHead(fd);
      if (head.empty()) return;
      const auto [method, target] = requestLine(head);
      {
        std::lock_guard lock(mu);
        sawHead = head;
      }
      // A HEAD answer announces a length but sends no body, and the relay must not wait for one.
      if (method == "HEAD") {
        testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        continue;
      }
      // The query is cut off for the lookup, but the head checked below must still carry it.
      const std::string path = target.substr(0, target.find('?'));
      testing::WriteAll(fd, answers.at(path));
      // An HTTP/1.0 answer without a length ends only when the connection closes.
      if (path == "/until-close") ::shutdown(fd, SHUT_RDWR);
    }
  });
  RelayingServer relay(upstream.port());
  const struct {
    std::string target;
    int status;
    std::string body;
    std::string header;  // X-Kept's value
  } cases[] = {
      {"/length", 200, "hello", "1"}, {"/chunked", 201, big, ""}, {"/until-close", 200, big, ""},
      {"/interim", 200, "ok", ""},    {"/empty", 204, "", "2"},   {"/missing", 404, "nope", ""},
  };
  for (const auto& c : cases) {
    // Each exchange closes its client connection, and X-Empty has no value, to check that the
    // upstream gets it as "X-Empty:".
    auto r = RawExchange(relay.port(), "GET " + c.target +
                                           "?q=1 HTTP/1.1\r\nHost: reg.example\r\nX-Empty:\r\n"
                                           "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.Get("X-Kept"), c.header) << c.target;
    std::lock_guard lock(mu);
    // rfind at position 0 checks that the head starts with the request line, query included.
    EXPECT_EQ(sawHead.rfind("GET " + c.target + "?q=1 HTTP/1.1\r\n", 0), 0u) << sawHead;
    EXPECT_NE(sawHead.find("\r\nHost: reg.example\r\n"), std::string::npos) << sawHead;
    EXPECT_NE(sawHead.find("\r\nX-Empty:\r\n"), std::string::npos) << sawHead;
  }
  // The relay must pass the announced length along for HEAD and write no body.
  auto head = RawExchange(relay.port(), "HEAD /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "5");
  EXPECT_EQ(head.body, "");
  // None of these answers may count as an upstream failure.
  EXPECT_TRUE(relay.errors().empty());
}

// Kept-alive upstream connections are reused, but never one the upstream
// has closed, one that holds bytes nobody asked for, or one that drops the
// request: each request still gets its own answer.
TEST(Relay, PooledUpstreamConnectionsAreReusedOnlyWhenSound) {
  // kKeeps should use one connection for all three requests; each other behaviour must push every
  // request onto a connection of its own.
  enum Behaviour { kKeeps, kClosesAfterAnswer, kDropsSecondRequest, kSendsUnaskedBytes };
  for (Behaviour b : {kKeeps, kClosesAfterAnswer, kDropsSecondRequest, kSendsUnaskedBytes}) {
    std::atomic<int> connections{0};
    RawServer upstream([&](int fd) {
      ++connections;
      for (bool first = true;; first = false) {
        const std::string head = testing::ReadHead(fd);
        if (head.empty()) return;
        // The second request on a reused connection gets no byte back, which the relay must retry
        // on a fresh connection rather than report.
        if (b == kDropsSecondRequest && !first) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        const std::string target = requestLine(head).second;
        testing::WriteAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target);
        // After the answer, the connection sits idle in the pool but closed at the far end.
        if (b == kClosesAfterAnswer) ::shutdown(fd, SHUT_RDWR);
        if (b == kSendsUnaskedBytes)
          testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
      }
    });
    RelayingServer relay(upstream.port());
    // All three requests come on one client connection, so they share one event loop and its idle
    // pool.
    KeptAliveClient client(relay.port());  // one connection: one event loop and its pool
    for (const char* target : {"/a", "/b", "/c"}) {
      EXPECT_EQ(client.Get(target), target) << b;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets a close or stray bytes arrive
    }
    // Three connections means the closed, dropping and stray-byte connections were each dropped or
    // retried, and the missing error shows the retry kept failures from the client.
    EXPECT_EQ(connections, b == kKeeps ? 1 : 3) << b;
    EXPECT_TRUE(relay.errors().empty()) << b;
  }
}

// /head-only breaks off before any body byte and /garbage is no HTTP, while /silent matches no
// script and gets only the close; each must give the client an empty 502.
TEST(Relay, NoValidAnswerIs502AndABrokenBodyIsCutOff) {
  RawServer upstream([](int fd) {
    const std::string head = testing::ReadHead(fd);
    const std::string target = requestLine(head).second;
    if (target == "/head-only") testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    if (target == "/garbage") testing::WriteAll(fd, "NOT HTTP AT ALL\r\n\r\n");
    if (target == "/part") testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    ::shutdown(fd, SHUT_RDWR);
  });
  RelayingServer relay(upstream.port());
  for (const char* target : {"/head-only", "/garbage", "/silent"}) {
    auto r = testing::Get(relay.port(), target);
    EXPECT_EQ(r.status, 502) << target;
    EXPECT_EQ(r.body, "") << target;
    EXPECT_EQ(r.headers.Get("Content-Length"), "0") << target;
  }
  // Each of the three failures adds exactly one error.
  EXPECT_EQ(relay.errors().size(), 3u);
  // Once the client has the head, a body that breaks off ends the
  // connection short of the length it announced.
  auto part = testing::Get(relay.port(), "/part");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "0123");

  // No upstream listens on a free port, so connecting fails, and the error must name the host that
  // was tried.
  RelayingServer nowhere(testing::FreePort());
  auto refused = testing::Get(nowhere.port(), "/x");
  EXPECT_EQ(refused.status, 502);
  ASSERT_EQ(nowhere.errors().size(), 1u);
  EXPECT_NE(nowhere.errors()[0].find("127.0.0.1"), std::string::npos) << nowhere.errors()[0];
}

// A relay waiting on an upstream that never answers holds no thread, but
// must not hold up the server's end either.
TEST(Relay, DestroyingTheServerCutsAStalledUpstream) {
  // Set once the relay's request has reached the upstream; the upstream then reads until its
  // connection is cut.
  std::promise<void> asked;
  RawServer upstream([&](int fd) {
    if (!testing::ReadHead(fd).empty()) asked.set_value();
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto relay = std::make_unique<RelayingServer>(upstream.port());
  auto client =
      std::async(std::launch::async, [port = relay->port()] { return testing::Get(port, "/stall"); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Destroying the server runs on its own thread so that a hang fails the timeout rather than
  // blocking the test.
  auto gone = std::async(std::launch::async, [&] { relay.reset(); });
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(client.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Status 0 means the client got no answer at all.
  EXPECT_EQ(client.get().status, 0);  // no answer: the connection was cut
}

// A client that hangs up while the upstream thinks abandons the exchange:
// the upstream connection closes rather than wait on for nobody.
TEST(Relay, AClientThatHangsUpAbandonsTheExchange) {
  // abandoned is set only when the upstream's recv returns, which happens once the relay closes
  // its side.
  std::promise<void> asked, abandoned;
  RawServer upstream([&](int fd) {
    if (testing::ReadHead(fd).empty()) return;
    asked.set_value();
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    abandoned.set_value();
  });
  RelayingServer relay(upstream.port());
  {
    KeptAliveClient client(relay.port());
    ASSERT_TRUE(testing::WriteAll(client.fd(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(abandoned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Handlers that block wait for each other here: each must run on a thread
// of its own, or none would finish.
TEST(HTTPServer, BlockingHandlersNeverWaitBehindEachOther) {
  // Each handler waits until all twelve are inside at once; "alone" after ten seconds shows that
  // some handler never got a thread.
  constexpr int kClients = 12;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  testing::TestServer server([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kClients; });
    w.Write(all ? "together" : "alone");
  });
  std::vector<std::future<testing::RawResponse>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return testing::Get(server.port(), "/"); }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().body, "together");
}

}  // namespace
}  // namespace quenlatch::http
