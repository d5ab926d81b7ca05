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

}  // namespace

void LineWithPrefix(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(prefix.size() + n + message.size() + 1);
  line.append(prefix).append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(writeMutex());
  io::Stderr(line);
}

void Line(std::string_view message) { LineWithPrefix("", message); }

void Fatal(std::string_view message) {
  Line(message);
  // Other threads may still be serving: end at once rather than run static
  // destructors under them. Everything written so far went out unbuffered.
  std::_Exit(1);
}

}  // namespace quenlatch::log
