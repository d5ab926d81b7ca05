/*
 * Builds scan reports and turns them into JSON text. New gets a random version-4 identifier from
 * GenID, which fills 16 bytes through fillRandom. It then takes the summary from the signals
 * before moving them in. Write wraps WriteMembers in one object, and WriteMembers writes the keys
 * in a fixed order, with signals as an array or null. JSON runs Write on an indented writer and
 * takes the text it built.
 */
#include "report/report.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace quenlatch::report {
namespace {

void fillRandom(unsigned char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    // getrandom may return fewer bytes than asked, so the loop advances by what it got until all n
    // are filled.
    ssize_t got = ::getrandom(buf + have, n - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness identifiers could collide and overwrite other
      // reports: better to stop than to guess.
      log::Fatal(std::string("random source unavailable: ") + std::strerror(errno));
    }
    have += static_cast<size_t>(got);
  }
}

}  // namespace

std::string GenID() {
  unsigned char b[16];
  fillRandom(b, sizeof b);
  // Keeping the low nibble and setting the high one to 4 marks version 4, which appears as the
  // character at text index 14.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first hex digit (text index 19) is always one of 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out, 36);
}

std::string Summarize(const std::vector<types::Signal>& signals) {
  if (signals.empty()) return "No threats detected";
  return signals.front().message;
}

std::shared_ptr<const Report> New(std::vector<types::Signal> signals, int64_t risk, std::string status) {
  auto r = std::make_shared<Report>();
  r->id = GenID();
  r->risk = risk;
  r->status = std::move(status);
  // Must come before the move below, which leaves signals with no usable contents.
  r->summary = Summarize(signals);
  r->signals = std::move(signals);
  return r;
}

void WriteRuleMembers(json::Writer& w, std::string_view rule, std::string_view message, int64_t severity) {
  w.Key("rule");
  w.String(rule);
  w.Key("message");
  w.String(message);
  w.Key("severity");
  w.Int(severity);
}

void WriteSignal(json::Writer& w, const types::Signal& s) {
  w.BeginObject();
  WriteRuleMembers(w, s.rule, s.message, s.severity);
  w.EndObject();
}

void Write(json::Writer& w, const Report& r) {
  w.BeginObject();
  WriteMembers(w, r);
  w.EndObject();
}

void WriteMembers(json::Writer& w, const Report& r) {
  w.Key("report_id");
  w.String(r.id);
  w.Key("risk");
  w.Int(r.risk);
  w.Key("status");
  w.String(r.status);
  w.Key("signals");
  // An empty optional, as a loaded report can have, is written as null rather than as an empty
  // array.
  if (r.signals) {
    w.BeginArray();
    for (const types::Signal& s : *r.signals) WriteSignal(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("summary");
  w.String(r.summary);
}

std::string JSON(const Report& r) {
  json::Writer w(json::Writer::Layout::kIndented);
  Write(w, r);
  return w.take();
}

}  // namespace quenlatch::report
