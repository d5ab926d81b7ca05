// The operator's view: the page at /ui/, /metrics and JSON log lines, on
// the API and on the proxy, all off unless asked for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "json/value.h"
#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// promtool's verdict on a /metrics text: "" when it accepts it (or is not
// installed), else what it said.
std::string promtoolComplaint(const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return "";
  TempDir dir;
  const std::string in = dir.Write("metrics.txt", text);
  const int rc = std::system(("promtool check metrics < " + in + " > " + (dir / "out") + " 2>&1").c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) return "";
  return "promtool: " + ReadAll(dir / "out");
}

// The value of one sample line ("name{labels} value"); -1 when absent.
double sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

TEST(OperatorView, APIServesNothingNewByDefault) {
  TempDir t;
  RunOptions in;
  in.cwd = t.path();
  const int port = FreePort();
  Child c({"api", "start", "-port", std::to_string(port)}, in);
  ASSERT_TRUE(WaitForPort(port));
  for (const char* path : {"/ui/", "/ui/app.js", "/ui/api/decisions", "/metrics"}) {
    RawResponse r = Get(port, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  c.Signal(SIGINT);
  RunResult done = c.Wait();
  // The text lines stay as they were.
  EXPECT_NE(done.err.find(" api listening on 127.0.0.1:"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find('{'), std::string::npos) << done.err;
}

TEST(OperatorView, APIPageMetricsAndJSONLogs) {
  TempDir t;
  RunOptions in;
  in.cwd = t.path();
  const int port = FreePort();
  Child c({"api", "start", "-port", std::to_string(port), "-ui", "-metrics", "-log-format", "json"}, in);
  ASSERT_TRUE(WaitForPort(port));

  RawResponse page = Get(port, "/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Content-Security-Policy").rfind("default-src 'self';", 0), 0u);
  // Nothing inline that the policy would have to allow.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_EQ(page.body.find("<style"), std::string::npos);
  EXPECT_EQ(page.body.find(" style="), std::string::npos);
  EXPECT_EQ(page.body.find("http"), std::string::npos);  // no outside assets
  EXPECT_EQ(Get(port, "/ui/app.js").headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(port, "/ui").status, 301);

  RawResponse status = Get(port, "/ui/api/status");
  EXPECT_EQ(status.status, 200);
  Result<json::Value> doc = json::Parse(status.body);
  ASSERT_TRUE(doc) << status.body;
  EXPECT_EQ(member(*doc, "store")->text, "file");
  EXPECT_EQ(member(*doc, "feed_age_seconds")->kind, json::Value::Kind::kNull);  // no list yet
  RawResponse none = Get(port, "/ui/api/decisions");
  EXPECT_EQ(none.body, "{\"decisions\":[],\"total\":0}\n");
  EXPECT_EQ(Get(port, "/ui/api/report/nope").status, 404);
  EXPECT_EQ(Get(port, "/ui/api/report/..%2Fx").status, 404);

  RawResponse before = Get(port, "/metrics");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(promtoolComplaint(before.body), "");
  Get(port, "/report/nope");
  Get(port, "/report/nope");
  RawResponse after = Get(port, "/metrics");
  const std::string series = "quenlatch_api_requests_total{route=\"/report/{id}\",status=\"404\"}";
  EXPECT_EQ(sample(after.body, series), 2) << after.body;
  EXPECT_EQ(sample(after.body, "quenlatch_api_requests_total{route=\"/ui/api/\",status=\"200\"}"), 2);

  c.Signal(SIGINT);
  RunResult done = c.Wait();
  EXPECT_EQ(done.status, 0);
  // Every line one JSON object with the fixed keys first.
  size_t lines = 0;
  for (size_t start = 0; start < done.err.size();) {
    const size_t nl = done.err.find('\n', start);
    const std::string line = done.err.substr(start, nl - start);
    start = nl == std::string::npos ? done.err.size() : nl + 1;
    Result<json::Value> l = json::Parse(line);
    ASSERT_TRUE(l) << line;
    ASSERT_GE(l->members.size(), 3u) << line;
    EXPECT_EQ(l->members[0].key, "time");
    EXPECT_EQ(l->members[1].key, "level");
    EXPECT_EQ(l->members[2].key, "msg");
    ++lines;
  }
  EXPECT_GE(lines, 2u) << done.err;
  EXPECT_NE(done.err.find("\"msg\":\"api listening on 127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
      << done.err;
  EXPECT_FALSE(RunQuenlatch({"api", "start", "-log-format", "xml"}).status == 0);
}

TEST(OperatorView, APITokenGuardsDataNotThePage) {
  TempDir t;
  const std::string tokenFile = t.Write("token", "s3cret\n");
  ::chmod(tokenFile.c_str(), 0600);
  RunOptions in;
  in.cwd = t.path();
  const int port = FreePort();
  Child c({"api", "start", "-port", std::to_string(port), "-ui", "-metrics", "-token-file", tokenFile}, in);
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Get(port, "/ui/").status, 200);
  EXPECT_EQ(Get(port, "/ui/app.js").status, 200);
  for (const char* path : {"/ui/api/decisions", "/ui/api/status", "/ui/api/allow", "/metrics"}) {
    EXPECT_EQ(Get(port, path).status, 401) << path;
    EXPECT_EQ(Get(port, path, "Authorization: Bearer s3cret\r\n").status, 200) << path;
  }
  c.Signal(SIGINT);
  c.Wait();
}

}  // namespace
}  // namespace quenlatch::testing
