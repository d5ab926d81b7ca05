/*
 * Turns a log entry into a single-line JSON object and installs that as the process's log
 * formatter, and also makes request identifiers and checks the log-format setting. JSONLine writes
 * time, level and msg first, then the optional logger, then the entry's facts, and request_id
 * last. Facts that reuse a fixed key are dropped, so a fact can never shadow one. UseJSONLogs
 * stamps each line with the wall clock when it is formatted. NewRequestID combines a per-process
 * random prefix with a counter shared by all threads.
 */
#include "observe/json_log.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "json/writer.h"

namespace quenlatch::observe {

std::string JSONLine(const log::Entry& e, timespec at) {
  std::tm utc{};
  gmtime_r(&at.tv_sec, &utc);
  char stamp[40];
  // strftime writes whole seconds only, and n is its length, so the milliseconds go right after
  // it: tv_nsec 123456789 becomes ".123Z". The 19-character stamp plus the 5-character suffix fit
  // in 40 bytes.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", at.tv_nsec / 1000000);

  std::string_view message = e.message;
  // Only one trailing newline is trimmed. Inner newlines stay in msg and are escaped by the
  // writer, as the test's "refused\nnext" shows.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  json::Writer out;
  out.BeginObject();
  out.Key("time");
  out.String(stamp);
  out.Key("level");
  out.String(e.level);
  out.Key("msg");
  out.String(message);
  if (!e.prefix.empty()) {
    // "[proxy] " names the part of the server that wrote the line.
    std::string_view from = e.prefix;
    while (!from.empty() && (from.front() == '[' || from.front() == ' ')) from.remove_prefix(1);
    while (!from.empty() && (from.back() == ']' || from.back() == ' ')) from.remove_suffix(1);
    out.Key("logger");
    out.String(from);
  }
  for (const log::Fact& f : *e.facts) {
    // The fixed keys stay what they say, whatever a caller names a fact.
    if (f.key == "time" || f.key == "level" || f.key == "msg" || f.key == "request_id" || f.key == "logger")
      continue;
    out.Key(f.key);
    if (f.number) {
      // The value is parsed for leading digits; text with no digits is written as 0.
      out.Int(std::strtoll(f.value.c_str(), nullptr, 10));
    } else {
      out.String(f.value);
    }
  }
  // When there is no request identifier the key is left out entirely, not written empty.
  if (!e.requestID.empty()) {
    out.Key("request_id");
    out.String(e.requestID);
  }
  out.EndObject();
  return out.take();
}

void UseJSONLogs() {
  log::SetFormatter([](const log::Entry& e) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return JSONLine(e, now);
  });
}

std::string NewRequestID() {
  // Computed once per process on the first call. Eight hex digits from random_device make
  // processes unlikely to share a prefix. The counter starts at 1 and needs only relaxed ordering
  // because uniqueness is all it must give.
  static const std::string prefix = [] {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    return std::string(buf);
  }();
  static std::atomic<uint64_t> next{1};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s-%llx", prefix.c_str(),
                static_cast<unsigned long long>(next.fetch_add(1, std::memory_order_relaxed)));
  return buf;
}

std::string CheckLogFormat(const std::string& format) {
  // An empty result means the format is valid; any other result is the message to report.
  if (format == "text" || format == "json") return "";
  return "invalid log format \"" + format + "\": want text or json";
}

}  // namespace quenlatch::observe
