/*
 * Exercises the HTTP module end to end over loopback sockets. It covers server answers and request
 * parsing, refusal of malformed and smuggling-prone requests, and shutdown with idle and running
 * connections. It also covers listen failures, a client facing an upstream that sends unasked-for
 * bytes, router method and path handling, and URL parse errors. Handlers run on server threads, so
 * the results they record cross back to the test through promises, mutexes or atomics.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "http/url.h"
#include "support/http_util.h"
#include "support/raw_server.h"

namespace quenlatch::http {
namespace {

using testing::Get;
using testing::RawExchange;
using testing::TestServer;

// The short answer fits the writer's 32 KiB holding buffer and is sent with a Content-Length. The
// 100000-byte answer exceeds that buffer and goes chunked.
TEST(HTTPServer, AnswersShortWithLengthLongChunkedHeadWithoutBody) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/long") {
      w.Write(std::string(100000, 'x'));
    } else {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("hello");
    }
  });
  auto shortAnswer = Get(s.port(), "/short");
  EXPECT_EQ(shortAnswer.status, 200);
  // "5" comes from the held-back body: Finish commits with the length of what was pending.
  EXPECT_EQ(shortAnswer.headers.Get("Content-Length"), "5");
  EXPECT_EQ(shortAnswer.body, "hello");
  auto longAnswer = Get(s.port(), "/long");
  EXPECT_EQ(longAnswer.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(longAnswer.body.size(), 100000u);
  // The handler still writes "hello", but a HEAD answer must carry its status with no body.
  auto head = RawExchange(s.port(), "HEAD /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(HTTPServer, RequestTargetsAndBodies) {
  std::promise<Request> seen;
  std::string body;
  TestServer s([&](ResponseWriter& w, Request& r) {
    // A 7-byte buffer forces the 11-byte body through several Reads, and those Reads cross the 5-
    // and 6-byte chunk boundaries.
    char buf[7];
    for (Result<size_t> n = r.body->Read(buf, sizeof buf); n && *n > 0; n = r.body->Read(buf, sizeof buf)) {
      body.append(buf, *n);
    }
    // Only the fields under test are copied into the promise; the body reader and headers are left
    // behind.
    Request copy;
    copy.method = r.method, copy.scheme = r.scheme, copy.host = r.host, copy.rawPath = r.rawPath;
    copy.path = r.path, copy.rawQuery = r.rawQuery, copy.remoteIP = r.remoteIP;
    seen.set_value(copy);
    w.WriteHeader(204);
  });
  // An absolute-form target: the host must come from the URL rather than the Host header. The %2f
  // must stay escaped in rawPath and be decoded in path.
  auto r = RawExchange(
      s.port(),
      "POST http://registry.example/@scope%2fname?write=true HTTP/1.1\r\nHost: other\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  Request got = seen.get_future().get();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.scheme, "http");
  EXPECT_EQ(got.host, "registry.example");
  EXPECT_EQ(got.rawPath, "/@scope%2fname");
  EXPECT_EQ(got.path, "/@scope/name");
  EXPECT_EQ(got.rawQuery, "write=true");
  EXPECT_EQ(got.remoteIP, "127.0.0.1");
  EXPECT_EQ(body, "hello world");
}

TEST(HTTPServer, BadRequestsGetAnAnswerAndTheServerGoesOn) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // Three separate refusals: an unparsable request line, a bad escape in the path, and a header
  // line of 2 << 20 bytes (2 MiB), which gets 431.
  EXPECT_EQ(RawExchange(s.port(), "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(RawExchange(s.port(), "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
  EXPECT_EQ(RawExchange(s.port(), "GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n").status,
            431);
  // A normal request afterwards shows the server still answers.
  EXPECT_EQ(Get(s.port(), "/").body, "ok");
}

// A request whose body has no trustworthy end is refused and the
// connection closed: whatever follows must never be read as a request.
TEST(HTTPServer, RefusesRequestsWithUnclearFraming) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.path);
    }
    std::string body;
    char buf[256];
    Result<size_t> n = r.body->Read(buf, sizeof buf);
    for (; n && *n > 0; n = r.body->Read(buf, sizeof buf)) body.append(buf, *n);
    if (!n) return WriteError(w, "bad body", 400);
    w.Write("read " + body);
  });
  // Each case appends a complete request after the badly framed one. If the server read it,
  // "/smuggled" would appear in seen and a second status line would appear in raw.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string headers;
    std::string body;
  } cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", smuggled},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", smuggled},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n", "abc" + smuggled},
      {"empty coding", "Transfer-Encoding: \r\n", smuggled},
      {"gzip last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"chunk longer than said", "Transfer-Encoding: chunked\r\n", "2\r\nabcdef\r\n0\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    // No Connection: close is sent here, so the close header in the answer comes from the server's
    // refusal.
    auto r = RawExchange(s.port(), "POST /first HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << c.name;
    size_t answers = 0;
    // Counts status lines by searching for "HTTP/1.1 " again just past each hit; exactly one must
    // be found.
    for (size_t at = r.raw.find("HTTP/1.1 "); at != std::string::npos; at = r.raw.find("HTTP/1.1 ", at + 1))
      ++answers;
    EXPECT_EQ(answers, 1u) << c.name << ": " << r.raw;
  }
  // A well-framed chunked body still reads whole.
  auto ok = RawExchange(s.port(),
                        "POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"
                        "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  // With chunked as the final coding the body is well framed, so it reaches the handler intact.
  EXPECT_EQ(ok.body, "read abc");
  std::lock_guard lock(mu);
  // seen is read under mu because handlers filled it on other threads.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/smuggled"), 0);
}

TEST(HTTPServer, WriteError) {
  TestServer s([](ResponseWriter& w, Request&) {
    // The handler's Content-Length of 999 must not survive: the answer carries 15, the length of
    // "upstream error\n".
    w.Header().Set("Content-Length", "999");
    WriteError(w, "upstream error", 502);
  });
  auto r = Get(s.port(), "/");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Content-Length"), "15");
  EXPECT_EQ(r.body, "upstream error\n");
}

int connectTo(int port) {
  // A blocking loopback socket with close-on-exec. A connect failure is only recorded by EXPECT,
  // and the descriptor is returned either way.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(HTTPServer, ShutdownClosesIdleConnectionsAndWaitsForRunningOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  // Port 0 takes an ephemeral port. /slow blocks on cv until release is set, and started tells the
  // test the handler has been entered.
  auto server = std::make_unique<Server>(0, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started = true;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    w.Write("done");
  });
  std::thread serving([&] { EXPECT_TRUE(server->ListenAndServe().ok()); });
  ASSERT_TRUE(server->WaitListening(std::chrono::seconds(10)));

  // A keep-alive connection that has had its answer and now idles.
  int idle = connectTo(server->port());
  const std::string req = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(idle, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[1024];
  std::string answer;
  // Reading until "done" arrives means the exchange has ended, leaving the connection open and
  // idle.
  while (answer.find("done") == std::string::npos) {
    ssize_t n = ::read(idle, buf, sizeof buf);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }

  // A request still running when the shutdown begins.
  std::thread slow([&] { Get(server->port(), "/slow"); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // 200 ms cannot cover the held /slow request, so Shutdown reports the deadline. By then the idle
  // connection must already be closed, which read reports as 0.
  Status timedOut = server->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");
  EXPECT_EQ(::read(idle, buf, sizeof buf), 0);  // the idle one was closed
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once /slow is released, a second Shutdown waits for it and succeeds; only then are the client
  // and serving threads joined.
  EXPECT_TRUE((server->Shutdown(std::chrono::seconds(5))).ok());
  slow.join();
  serving.join();
  ::close(idle);
}

TEST(HTTPServer, ListenFailures) {
  TestServer taken([](ResponseWriter&, Request&) {});
  // Binding the port that TestServer already holds must fail. The match starts at "ddress" so that
  // either capitalization passes.
  Server again(taken.port(), [](ResponseWriter&, Request&) {});
  Status err = again.ListenAndServe();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().message().find("ddress already in use"), std::string::npos) << err.error().message();
  // -1 is refused with a message that names the port.
  Server negative(-1, [](ResponseWriter&, Request&) {});
  err = negative.ListenAndServe();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "listen tcp: address -1: invalid port");
}

// An upstream that writes a second, unasked-for answer on a kept-alive
// connection after the first one ended: the next exchange must get its own
// answer, never those bytes. Each connection gets such bytes after its first
// answer, and the next request waits until they are written (on loopback
// they are then in the client's socket), however slow the machine.
TEST(HTTPClient, NeverReusesAConnectionHoldingUnaskedBytes) {
  const struct {
    const char* name;
    std::string extra;
    int delayMs;
  } cases[] = {
      {"a forged answer later", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", 50},
      {"a forged answer at once", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", 0},
      {"a stray byte", "x", 50},
  };
  for (const auto& c : cases) {
    // written counts the extra writes, one per connection, so the client loop can wait until the
    // stray bytes are in place before its next request.
    std::atomic<int> written{0};
    testing::RawServer upstream([&](int fd) {
      for (bool first = true;; first = false) {
        const std::string head = testing::ReadHead(fd);
        if (head.empty()) return;
        // The path is the target between "GET " and the next space. Echoing it as the body lets
        // the client tell its own answer from "forged".
        const std::string path = head.substr(4, head.find(' ', 4) - 4);
        if (!testing::WriteAll(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path))
          return;
        if (first) {
          // Only the first answer on each connection is followed by the extra bytes, delayMs after
          // it.
          std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
          testing::WriteAll(fd, c.extra);
          ++written;
        }
      }
    });
    int sent = 0;
    for (const char* path : {"/a", "/b", "/c"}) {
      ++sent;
      ClientRequest req;
      req.url = upstream.url() + path;
      req.timeout = std::chrono::seconds(10);
      std::string body;
      ClientOutcome out = Do(
          req, [](const ClientResponse&) { return true; },
          [&](std::string_view d) {
            body.append(d);
            return true;
          });
      EXPECT_TRUE(out.error.ok()) << c.name << " " << path << ": " << out.error.error().message();
      EXPECT_EQ(body, path) << c.name;
      // written must reach sent after each request. That holds only if every request opened a
      // fresh connection, which in turn received its own extra bytes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (written < sent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(written, sent) << c.name;
    }
  }
}

TEST(Router, Answers) {
  Router router;
  // Patterns are "METHOD /path", and a {name} segment binds r.params[name].
  router.Handle("POST /scan", [](ResponseWriter& w, Request&) { w.Write("scan"); });
  router.Handle("GET /report/{id}",
                [](ResponseWriter& w, Request& r) { w.Write("report " + r.params["id"]); });
  TestServer s([&](ResponseWriter& w, Request& r) { router.Serve(w, r); });

  // %2F and %5C inside a segment decode into the parameter instead of splitting the path, so id
  // becomes a/b\c.
  auto report = Get(s.port(), "/report/a%2Fb%5Cc");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, "report a/b\\c");
  // HEAD is answered by the GET route.
  auto head = RawExchange(s.port(), "HEAD /report/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);

  // The wrong method gives 405, with Allow listing the route's methods; a GET route lists HEAD as
  // well.
  auto wrongMethod = Get(s.port(), "/scan");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.headers.Get("Allow"), "POST");
  EXPECT_EQ(wrongMethod.body, "Method Not Allowed\n");
  auto post = RawExchange(
      s.port(), "POST /report/x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");

  auto missing = Get(s.port(), "/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // An empty last segment does not match {id}.
  EXPECT_EQ(Get(s.port(), "/report/").status, 404);

  // Unclean paths are redirected with 301 to their cleaned form and the query is kept: the double
  // slash collapses, "." drops, and "x/.." cancels out.
  auto unclean = Get(s.port(), "//report/./x/../y?q=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.Get("Location"), "/report/y?q=1");
}

TEST(URL, Parse) {
  auto u = ParseURL("https://registry.example:8443/base?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "registry.example:8443");
  EXPECT_EQ(u->rawPath, "/base");
  EXPECT_EQ(u->rawQuery, "x=1");
  // Text with no scheme parses as a path.
  EXPECT_TRUE(ParseURL("registry.example").ok());  // a path, not an error
  EXPECT_EQ(ParseURL("://x").error().message(), "parse \"://x\": missing protocol scheme");
  // Malformed URLs are refused rather than used.
  const std::pair<const char*, const char*> bad[] = {
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/\x01", "parse \"http://h/\x01\": invalid control character in URL"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1]:8a/", "parse \"http://[::1]:8a/\": invalid port \":8a\" after host"},
  };
  // Each bad URL must fail with its exact message, which quotes the input as given.
  for (const auto& [url, message] : bad) {
    auto r = ParseURL(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), message);
  }
  // For IPv6 the brackets and the port stay in host.
  auto v6 = ParseURL("http://[::1]:4873/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "[::1]:4873");
}

}  // namespace
}  // namespace quenlatch::http
