// The proxy in front of an HTTPS registry on 127.0.0.1: documents pass on
// the event loop's TLS relay, tarballs through the HTTP client, and both
// trust the same authorities.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "http/tls.h"
#include "proxy/server.h"
#include "support/http_util.h"
#include "support/tarball.h"
#include "support/temp_dir.h"
#include "support/tls_origin.h"

namespace quenlatch::proxy {
namespace {

TEST(TLSUpstream, DocumentsAndTarballsComeOverVerifiedTLS) {
  testing::TempDir work;
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  const std::string tarball =
      testing::Gzip(testing::Tar({{.name = "package/index.js", .data = "module.exports = 1;\n"}}));
  std::atomic<int> requests{0};
  testing::TLSOrigin registry({"DNS:localhost"}, [&](const std::string& head) -> std::string {
    ++requests;
    if (head.rfind("GET /pkg HTTP/1.1\r\n", 0) == 0)
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
             "14\r\n\r\n{\"name\":\"pkg\"}";
    if (head.rfind("GET /pkg/-/pkg-1.0.0.tgz ", 0) == 0)
      return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(tarball.size()) + "\r\n\r\n" + tarball;
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  testing::TLSOrigin stranger({"DNS:localhost"}, [](const std::string&) { return std::string(); });
  for (const bool trusted : {true, false}) {
    http::TrustOnly(trusted ? registry.caFile() : stranger.caFile());
    const Config cfg{0, "https://localhost:" + std::to_string(registry.port()), 1, 0, 0};
    auto proxy = Server::New(cfg, Policy{});
    ASSERT_TRUE(proxy.ok());
    (*proxy)->ListenAndServeAsync();
    const int port = (*proxy)->boundPort();
    ::testing::internal::CaptureStderr();
    const auto doc = testing::Get(port, "/pkg");
    const auto tgz = testing::Get(port, "/pkg/-/pkg-1.0.0.tgz");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (trusted) {
      EXPECT_EQ(doc.status, 200);
      EXPECT_EQ(doc.body, "{\"name\":\"pkg\"}");
      EXPECT_EQ(tgz.status, 200);
      EXPECT_EQ(tgz.body, tarball);
      EXPECT_NE(log.find(" [pkg] SAFE risk=0 files=0\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(doc.status, 502);
      EXPECT_EQ(tgz.status, 502);
      EXPECT_NE(log.find(" http: proxy error: tls localhost:"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(requests, 2);  // none reached the registry over an untrusted connection
  http::TrustOnly("");
  std::filesystem::current_path(oldCwd);
}

}  // namespace
}  // namespace quenlatch::proxy
