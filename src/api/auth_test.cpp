/*
 * Tests reading the token file and the bearer check from end to end. The first test writes each
 * row's content to its own file, sets the row's mode, and checks either the trimmed token or the
 * error's start and end; it then tries a missing path, a directory and a FIFO. The fixture starts
 * a real Server on a free port with the token "s3cret", and sends raw HTTP/1.1 text so that each
 * Authorization header reaches the server exactly as written.
 */
#include "api/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/server.h"
#include "support/http_util.h"
#include "support/temp_dir.h"

namespace quenlatch::api {
namespace {

using testing::RawExchange;
using testing::RawResponse;
using testing::TempDir;

TEST(TokenFile, OneTokenReadableByItsOwnerAlone) {
  TempDir t;
  struct Row {
    std::string content;
    mode_t mode;
    std::string want;  // the token, or the error's ending
    bool ok;
  };
  // The rows cover trimming of surrounding white space, an empty or blank file, an inner space, a
  // non-ASCII byte, each of the group read, other read and group write bits, and 70 KiB of content
  // against the 64 KiB limit.
  const std::vector<Row> rows = {
      {"s3cret\n", 0600, "s3cret", true},
      {"  tok-en.~+/=\r\n", 0400, "tok-en.~+/=", true},
      {"", 0600, ": empty", false},
      {" \n\t\n", 0600, ": empty", false},
      {"two words\n", 0600, ": the token holds a space or a non-ASCII byte", false},
      {"caf\xC3\xA9", 0600, ": the token holds a space or a non-ASCII byte", false},
      {"s3cret\n", 0640, ": open to group or others (want mode 600 or stricter)", false},
      {"s3cret\n", 0604, ": open to group or others (want mode 600 or stricter)", false},
      {"s3cret\n", 0620, ": open to group or others (want mode 600 or stricter)", false},
      {std::string(70 * 1024, 'x'), 0600, ": too large for a token", false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each row gets its own file name, so no row can read a file left by an earlier one.
    const std::string path = t.Write("token" + std::to_string(i), rows[i].content);
    // The mode is set after writing, so the mode ReadTokenFile sees is the row's own, 0400
    // included.
    ASSERT_EQ(::chmod(path.c_str(), rows[i].mode), 0);
    Result<std::string> got = ReadTokenFile(path);
    ASSERT_EQ(got.ok(), rows[i].ok) << i;
    if (got) {
      EXPECT_EQ(*got, rows[i].want);
    } else {
      // The path of the temporary file varies between runs, so only the fixed "token file " start
      // and the reason at the end are compared.
      EXPECT_TRUE(got.error().message().starts_with("token file ")) << got.error().message();
      EXPECT_TRUE(got.error().message().ends_with(rows[i].want)) << got.error().message();
    }
  }
  // Neither a missing file, a directory nor a FIFO (which must not block).
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  t.Mkdir("dir");
  ::chmod((t / "dir").c_str(), 0700);
  // The FIFO has no writer. It is opened non-blocking, so open returns at once and the test cannot
  // hang; it then fails because it is not a regular file.
  for (const char* name : {"missing", "dir", "fifo"}) EXPECT_FALSE(ReadTokenFile(t / name)) << name;
  // The reason after the path is the strerror text for ENOENT.
  EXPECT_EQ(ReadTokenFile(t / "missing").error().message(),
            "token file " + t / "missing" + ": No such file or directory");
}

class TokenAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("pkg/index.js", "eval(x)\n");
    server_ = Server::New(
        {.port = testing::FreePort(), .reportsDir = tmp_ / "reports", .workers = 1, .token = "s3cret"});
    server_->ListenAndServeAsync();
    port_ = server_->boundPort();
  }
  // Each request declares its Content-Length and asks for Connection: close, so one exchange
  // carries one request and one response.
  RawResponse request(const std::string& line, const std::string& headers, const std::string& body = "") {
    return RawExchange(port_, line + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  TempDir tmp_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(TokenAPI, EveryRequestButHealthNeedsTheToken) {
  struct Row {
    std::string authorization;  // "" sends none
    bool passes;
  };
  // The near misses are a prefix and an extension of the token, another scheme, no scheme, a
  // scheme with no token, and a scheme with no space after it. The last row passes because
  // "bearer" is matched without regard to case and the token after the first space is trimmed: "
  // s3cret" becomes "s3cret".
  const std::vector<Row> rows = {
      {"", false},
      {"Authorization: Bearer wrong\r\n", false},
      {"Authorization: Bearer s3cre\r\n", false},
      {"Authorization: Bearer s3cret2\r\n", false},
      {"Authorization: Basic s3cret\r\n", false},
      {"Authorization: s3cret\r\n", false},
      {"Authorization: Bearer\r\n", false},
      {"Authorization: Bearers3cret\r\n", false},
      {"Authorization: Bearer s3cret\r\n", true},
      {"Authorization: bearer  s3cret\r\n", true},
  };
  for (const Row& row : rows) {
    // No report "nope" exists, so an authorized request reaches the router and gets 404; a 401 can
    // only come from the token check.
    RawResponse r = request("GET /report/nope", row.authorization);
    if (row.passes) {
      EXPECT_EQ(r.status, 404) << row.authorization;
      continue;
    }
    EXPECT_EQ(r.status, 401) << row.authorization;
    EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
  }
  // A refused scan reads nothing and saves nothing.
  const std::string body = R"({"path": ")" + tmp_ / "pkg" + R"("})";
  EXPECT_EQ(request("POST /scan", "", body).status, 401);
  EXPECT_EQ(request("POST /scan-install", "Authorization: Bearer x\r\n", body).status, 401);
  // Both refused scans, one with no header and one with a wrong token, came before the only
  // authorized scan, and no reports directory exists yet.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "reports"));
  EXPECT_EQ(request("POST /scan", "Authorization: Bearer s3cret\r\n", body).status, 200);
  // Balancers check health without credentials.
  EXPECT_EQ(request("GET /healthz", "").status, 200);
}

}  // namespace
}  // namespace quenlatch::api
