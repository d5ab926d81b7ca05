// The proxy against peers that misbehave on purpose: each row is a small
// crafted request or upstream answer, and after each the proxy must still
// serve, with no descriptor or temporary directory left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "proxy/server.h"
#include "support/http_util.h"
#include "support/raw_server.h"
#include "support/tarball.h"
#include "support/temp_dir.h"

namespace quenlatch::proxy {
namespace {

using testing::Get;
using testing::RawExchange;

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
    // The first round fills the upstream connection pool; later ones add nothing.
    if (round == 0) fds = testing::OpenFDs();
    EXPECT_LE(testing::OpenFDs(), fds);
  }
}

}  // namespace
}  // namespace quenlatch::proxy
