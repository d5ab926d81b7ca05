/*
 * Tests the tarball-URL rewrite against a table of inputs, the test of document paths against
 * methods and paths, and ServeDocument through a running Server. The last test runs with
 * documentsForClients first off and then on, against a test upstream.
 */
#include "proxy/documents.h"

#include <gtest/gtest.h>

#include "proxy/server.h"
#include "support/http_util.h"

namespace quenlatch::proxy {
namespace {

TEST(Documents, TarballURLsTurnTowardsTheProxy) {
  // The second prefix stands for the upstream's own address, which a real ServeDocument adds to
  // the registry prefixes.
  const std::vector<std::string> from = {"https://registry.npmjs.org/", "http://127.0.0.1:9/"};
  const std::string to = "http://127.0.0.1:8080/";
  struct Case {
    std::string in, out;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"dist":{"tarball":"https://registry.npmjs.org/a/-/a-1.tgz"}})",
           R"({"dist":{"tarball":"http://127.0.0.1:8080/a/-/a-1.tgz"}})"},
          // Spaced JSON, the upstream's own address, and every version.
          {"{\"1\":{\"tarball\" : \"http://127.0.0.1:9/a/-/a-1.tgz\"},\"2\":{\"tarball\":"
           "\"https://registry.npmjs.org/a/-/a-2.tgz\"}}",
           "{\"1\":{\"tarball\" : \"http://127.0.0.1:8080/a/-/a-1.tgz\"},\"2\":{\"tarball\":"
           "\"http://127.0.0.1:8080/a/-/a-2.tgz\"}}"},
          // Other hosts, other keys, and a value that is not a string stay.
          {R"({"tarball":"https://cdn.example/a.tgz","homepage":"https://registry.npmjs.org/a","tarball":1})",
           R"({"tarball":"https://cdn.example/a.tgz","homepage":"https://registry.npmjs.org/a","tarball":1})"},
          {R"({"readme":"\"tarball\""})", R"({"readme":"\"tarball\""})"},
          {R"({"tarball")", R"({"tarball")"},
          {"", ""},
      }) {
    EXPECT_EQ(RewriteTarballURLs(c.in, from, to), c.out) << c.in;
  }
}

TEST(Documents, OnlyPackageDocumentsAreRequests) {
  struct Case {
    std::string method, path;
    bool document;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/express", true},
           {"GET", "/@types/node", true},
           {"GET", "/@types%2fnode", true},
           {"HEAD", "/express", false},
           {"GET", "/express/-/express-4.0.0.tgz", false},
           {"GET", "/-/v1/search", false},
           {"GET", "/express/4.0.0", false},
           {"GET", "/", false},
       }) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(IsDocumentRequest(r), c.document) << c.method << " " << c.path;
  }
}

// Only the proxy of run and wrap edits documents; proxy start passes them
// byte for byte.
TEST(Documents, ServedEditedOnlyForClients) {
  const std::string doc =
      R"({"name":"a","versions":{"1.0.0":{"dist":{"tarball":"https://registry.npmjs.org/a/-/a-1.0.0.tgz"}}}})";
  testing::TestServer upstream([&doc](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    // Any path but /a answers 404 with a body that holds a rewritable URL, so pass-through can be
    // seen.
    if (r.path != "/a") w.WriteHeader(404);
    w.Write(r.path == "/a" ? doc : R"({"tarball":"https://registry.npmjs.org/x"})");
  });
  for (bool forClients : {false, true}) {
    Config cfg{.port = 0, .upstream = "http://127.0.0.1:" + std::to_string(upstream.port())};
    cfg.documentsForClients = forClients;
    auto s = Server::New(cfg);
    ASSERT_TRUE(s.ok());
    (*s)->ListenAndServeAsync();
    const int port = (*s)->boundPort();
    // The client asks for gzip, but the proxy fetches with identity, so the expected body is plain
    // text in both modes.
    testing::RawResponse r = testing::Get(port, "/a", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.status, 200);
    std::string want = doc;
    if (forClients) {
      want.replace(want.find("https://registry.npmjs.org/"), 27, "http://127.0.0.1/");  // the Host sent
    }
    EXPECT_EQ(r.body, want) << forClients;
    // The length must match the rewritten body, not the upstream's.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
    // Answers other than 200 pass as they came.
    EXPECT_EQ(testing::Get(port, "/b").body, R"({"tarball":"https://registry.npmjs.org/x"})");
    (void)(*s)->Shutdown(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace quenlatch::proxy
