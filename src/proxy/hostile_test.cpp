// The proxy against peers that misbehave on purpose: each row is a small
// crafted request or upstream answer, and after each the proxy must still
// serve, with no descriptor or temporary directory left behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "proxy/server.h"
#include "support/http_util.h"
#include "support/raw_server.h"
#include "support/tarball.h"
#include "support/temp_dir.h"

namespace quenlatch::proxy {
namespace {

using testing::Get;
using testing::RawExchange;

// A gzip stream of the data stored without compression, so that its size
// on the wire is the data's.
std::string storedGzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string gz(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  return gz;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    tmp_ = work_.Mkdir("tmp");
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    benign_ = testing::Gzip(testing::Tar({{.name = "package/index.js", .data = "module.exports = 1;\n"}}));
  }
  void TearDown() override {
    proxy_.reset();
    ::unsetenv("TMPDIR");
    std::filesystem::current_path(oldCwd_);
  }

  int startProxy(Config cfg) {
    auto s = Server::New(cfg);
    EXPECT_TRUE(s.ok());
    proxy_ = std::move(*s);
    proxy_->ListenAndServeAsync();
    return proxy_->boundPort();
  }

  // An upstream that reads the whole request, then answers the benign
  // tarball.
  void serveBenign(http::ResponseWriter& w, http::Request& r) {
    char buf[4096];
    for (auto n = r.body->Read(buf, sizeof buf); n && *n > 0; n = r.body->Read(buf, sizeof buf)) {
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(benign_);
  }

  // Whether the proxy still serves a good tarball and has left nothing
  // behind in the temporary directory.
  void expectStillServing(int port, const std::string& what) {
    EXPECT_EQ(Get(port, "/benign/-/benign-1.0.0.tgz").status, 200) << what;
    EXPECT_EQ(testing::TempEntries(kTempPrefix), 0u) << what;
  }

  testing::TempDir work_;
  std::filesystem::path oldCwd_;
  std::string tmp_;
  std::string benign_;
  std::unique_ptr<Server> proxy_;
};

// A request body that breaks its own framing is the client's fault: 400,
// never the 502 of an unreachable upstream, and the connection closes.
TEST_F(Hostile, MalformedRequestBodiesAreBadRequests) {
  testing::TestServer upstream([&](http::ResponseWriter& w, http::Request& r) { serveBenign(w, r); });
  const int port = startProxy({.upstream = "http://127.0.0.1:" + std::to_string(upstream.port())});
  const struct {
    const char* path;
    std::string framing;
  } cases[] = {
      {"/doc", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"/doc", "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n"},
      {"/doc", "Transfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"/x/-/x-1.0.0.tgz", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"/x/-/x-1.0.0.tgz", "Transfer-Encoding: chunked, identity\r\n\r\nGET /s HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  size_t fds = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto r = RawExchange(port, std::string("PUT ") + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.framing, 10);
      EXPECT_EQ(r.status, 400) << c.path << " " << c.framing << "\n" << r.raw;
      EXPECT_EQ(r.headers.Get("Connection"), "close") << c.framing;
      expectStillServing(port, c.framing);
    }
    // Later rounds leave no more open than the first.
    // Server threads close their sockets just after answering: give them
    // a moment before counting.
    if (round == 0) fds = testing::OpenFiles();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testing::OpenFiles() > fds && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(testing::OpenFiles(), fds);
  }
}

// Bodies past the limit, as sent or once decoded: the whole archive was not
// judged, so none of it is passed on; the error comes before any byte.
TEST_F(Hostile, OversizeTarballsAreRefusedBeforeAnyByte) {
  // A complete small archive, then zeros: cut at the limit, it still unpacks.
  const std::string tar = testing::Tar({{.name = "package/index.js", .data = "module.exports = 1;\n"}});
  const std::string big = storedGzip(tar + std::string((101 << 20) - tar.size(), '\0'));
  const std::string wrapped = testing::Gzip(big);  // small on the wire, large decoded
  testing::TestServer upstream([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    if (r.path.starts_with("/big/")) return void(w.Write(big));
    if (r.path.starts_with("/wrapped/")) {
      w.Header().Set("Content-Encoding", "gzip");
      return void(w.Write(wrapped));
    }
    w.Write(benign_);
  });
  const int port = startProxy({.upstream = "http://127.0.0.1:" + std::to_string(upstream.port())});
  for (const char* path : {"/big/-/big-1.0.0.tgz", "/wrapped/-/wrapped-1.0.0.tgz"}) {
    auto r = Get(port, path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "extract error\n") << path;
    expectStillServing(port, path);
  }
}

// Past the limit of interceptions at once, the others wait their turn and
// are all answered.
TEST_F(Hostile, InterceptionsBeyondTheLimitWait) {
  std::atomic<int> running{0}, most{0};
  testing::TestServer upstream([&](http::ResponseWriter& w, http::Request&) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --running;
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(benign_);
  });
  const int port =
      startProxy({.upstream = "http://127.0.0.1:" + std::to_string(upstream.port()), .maxInterceptions = 2});
  std::vector<std::thread> clients;
  std::atomic<int> passed{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] { passed += Get(port, "/benign/-/benign-1.0.0.tgz").status == 200; });
  }
  // One more that hangs up while it waits: it must not keep a place.
  clients.emplace_back(
      [&] { testing::RawExchange(port, "GET /gone/-/gone-1.0.0.tgz HTTP/1.1\r\nHost: x\r\n\r\n", 0); });
  for (auto& c : clients) c.join();
  EXPECT_EQ(passed.load(), 6);
  EXPECT_LE(most.load(), 2);
  expectStillServing(port, "after the queue");
}

TEST(ProxyConfig, UnusableUpstreamURLsAreRefused) {
  for (const char* url : {"http://[::1", "http://h:80x/", "http://h/%zz", "http://h/\x01"}) {
    auto s = Server::New({.upstream = url});
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().message().rfind("invalid upstream URL: parse ", 0), 0u) << s.error().message();
  }
}

}  // namespace
}  // namespace quenlatch::proxy
