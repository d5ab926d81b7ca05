/*
 * Drives a headless Chromium through chromedriver's HTTP interface for browser tests. Browser
 * starts chromedriver as a Child on a free port, waits for it to listen and opens a session,
 * keeping the session id. Every later request goes through call, which sends one HTTP request with
 * exchange, parses the JSON body and unwraps its "value" member. WebDriver errors are recorded in
 * error_, and a failure in construction leaves error_ set and session_ empty. The destructor
 * deletes the session before stopping chromedriver.
 */
#include "support/webdriver.h"

#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "json/writer.h"
#include "support/http_util.h"

namespace quenlatch::testing {
namespace {

bool onPath(const std::string& program) {
  // The exit status of the shell's command -v is 0 only when the name resolves.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// One exchange with the driver, which keeps its connections open whatever
// the request says: the answer ends with its Content-Length.
std::string exchange(int port, const std::string& request, int timeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      const size_t headEnd = raw.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::string head = raw.substr(0, headEnd);
      // Header names are matched case-insensitively; 15 is the length of "content-length:".
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t cl = head.find("content-length:");
      // For example, a head ending at 100 with Content-Length 20 needs 124 bytes in raw. Without
      // that header, reading goes on until the driver closes the connection or the deadline
      // passes.
      if (cl != std::string::npos && raw.size() >= headEnd + 4 + std::strtoul(head.c_str() + cl + 15, nullptr, 10))
        break;
    }
  }
  ::close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
}

}  // namespace

bool Browser::Available() { return onPath("chromium") && onPath("chromedriver"); }

Browser::Browser(const std::string& profileDir) {
  port_ = FreePort();
  // Nobody reads what the driver and the browser print: it goes nowhere,
  // rather than into a pipe that would fill and stop them.
  RunOptions opts;
  opts.program = "sh";
  driver_ = std::make_unique<Child>(
      std::vector<std::string>{"-c", "exec chromedriver --port=" + std::to_string(port_) + " >/dev/null 2>&1"}, opts);
  if (!WaitForPort(port_, 20)) {
    error_ = "chromedriver did not listen";
    return;
  }
  json::Writer args;
  args.BeginArray();
  for (const char* a : {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-dev-shm-usage", "--window-size=1280,900"})
    args.String(a);
  args.String("--user-data-dir=" + profileDir);
  args.EndArray();
  const std::string caps = R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":"/usr/bin/chromium","args":)" +
                           args.str() + "}}}}";
  json::Value v = call("POST", "/session", caps);
  if (const json::Value* id = member(v, "sessionId")) session_ = id->text;
  // Keeps an earlier, more specific error, such as the driver's own message.
  if (session_.empty() && error_.empty()) error_ = "chromedriver gave no session";
}

Browser::~Browser() {
  if (!session_.empty()) call("DELETE", "/session/" + session_, "");
  if (driver_) {
    driver_->Signal(SIGTERM);
    driver_->Wait(10);
  }
}

json::Value Browser::call(const std::string& method, const std::string& path, const std::string& payload) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const std::string body = exchange(port_, req, 60);
  Result<json::Value> doc = json::Parse(body);
  if (!doc) {
    // Only the first 300 bytes are kept, so a large unexpected answer stays readable in test
    // output.
    error_ = "webdriver answered: " + body.substr(0, 300);
    return {};
  }
  // New sessions answer {"value":{"sessionId":...}}; everything else {"value":...}.
  const json::Value* value = member(*doc, "value");
  if (value == nullptr) return *doc;
  if (const json::Value* err = member(*value, "error")) {
    const json::Value* msg = member(*value, "message");
    // error_ is set here but never cleared, so callers that test it, as Open does, clear it first.
    error_ = err->text + ": " + (msg ? msg->text.substr(0, 300) : "");
  }
  return *value;
}

bool Browser::Open(const std::string& url) {
  json::Writer out;
  out.BeginObject();
  out.Key("url");
  out.String(url);
  out.EndObject();
  error_.clear();
  call("POST", "/session/" + session_ + "/url", out.str());
  return error_.empty();
}

json::Value Browser::Run(const std::string& script, const std::string& args) {
  json::Writer out;
  out.BeginObject();
  out.Key("script");
  out.String(script);
  out.EndObject();
  std::string body = out.str();
  // Splices the args before the closing brace. For example, {"script":"return 1"} becomes
  // {"script":"return 1","args":[]}, so args must be JSON array text.
  body.insert(body.size() - 1, ",\"args\":" + args);
  return call("POST", "/session/" + session_ + "/execute/sync", body);
}

bool Browser::WaitFor(const std::string& script, int timeoutSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < until) {
    json::Value v = Run(script);
    // Only a boolean true counts; a truthy number or string keeps the loop polling every 50 ms.
    if (v.kind == json::Value::Kind::kBool && v.boolean) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Browser::Screenshot(const std::string& path) {
  json::Value v = call("GET", "/session/" + session_ + "/screenshot", "");
  if (v.kind != json::Value::Kind::kString || v.text.empty()) return false;
  // Every 4 base64 characters decode to at most 3 bytes; the 3 extra bytes are a margin.
  std::string png(v.text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                reinterpret_cast<const unsigned char*>(v.text.data()), static_cast<int>(v.text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding's zero bytes in.
  for (size_t i = v.text.size(); i > 0 && v.text[i - 1] == '='; --i) --len;
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(len));
  return true;
}

}  // namespace quenlatch::testing
