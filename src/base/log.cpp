#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/io.h"

namespace quenlatch::log {
namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// Appends the text with its control characters written as escapes, so
// that nothing a peer sent (a CR, a LF, a terminal escape) can start a line
// of its own or rewrite one on a terminal.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x").push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
}

std::function<std::string(const Entry&)>& formatter() {
  static std::function<std::string(const Entry&)> f;
  return f;
}

thread_local std::string currentRequest;

const std::vector<Fact> kNoFacts;

void write(std::string_view level, std::string_view prefix, std::string_view message,
           const std::vector<Fact>& facts) {
  std::string line = formatter()(Entry{level, prefix, message, &facts, currentRequest});
  line.push_back('\n');
  std::lock_guard lock(writeMutex());
  io::Stderr(line);
}

void writeText(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  // One newline at the end belongs to the line; any other is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(prefix.size() + n + message.size() + 1);
  line.append(prefix).append(stamp, n);
  appendEscaped(line, message);
  line.push_back('\n');

  std::lock_guard lock(writeMutex());
  io::Stderr(line);
}

}  // namespace

void LineWithPrefix(std::string_view prefix, std::string_view message) {
  if (formatter()) return write(prefix.empty() ? "info" : "error", prefix, message, kNoFacts);
  writeText(prefix, message);
}

void Line(std::string_view message) { LineWithPrefix("", message); }

void LineWithFacts(std::string_view message, const std::vector<Fact>& facts) {
  if (formatter()) return write("info", "", message, facts);
  writeText("", message);
}

void SetFormatter(std::function<std::string(const Entry&)> f) { formatter() = std::move(f); }

bool HasFormatter() { return static_cast<bool>(formatter()); }

RequestScope::RequestScope(std::string id) : previous_(std::move(currentRequest)) { currentRequest = std::move(id); }

RequestScope::~RequestScope() { currentRequest = std::move(previous_); }

void Fatal(std::string_view message) {
  if (formatter()) {
    write("error", "", message, kNoFacts);
  } else {
    writeText("", message);
  }
  // Other threads may still be serving: end at once rather than run static
  // destructors under them. Everything written so far went out unbuffered.
  std::_Exit(1);
}

}  // namespace quenlatch::log
