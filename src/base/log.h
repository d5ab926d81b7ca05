#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The process-wide logger: every line goes to standard error whole, prefixed
// with the local date and time ("2006/01/02 15:04:05 "), so lines from
// concurrent request threads never interleave. Control characters in a
// message are written escaped ("\n", "\r", "\t", "\x1b"): a line is one
// line whatever a peer put into it.
namespace quenlatch::log {

void Line(std::string_view message);

// Like Line, but with "<prefix>" before the date and time.
void LineWithPrefix(std::string_view prefix, std::string_view message);

// Writes the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// One fact of a line, for a log collector: the key and its value as text,
// or as a number when number is set.
struct Fact {
  std::string key;
  std::string value;
  bool number = false;
};

// A line with its facts: written as the message alone unless a formatter
// is installed, which then gets them all.
void LineWithFacts(std::string_view message, const std::vector<Fact>& facts);

// What a formatter is given of each line.
struct Entry {
  std::string_view level;   // "info" or "error"
  std::string_view prefix;  // "[proxy] " or ""
  std::string_view message;
  const std::vector<Fact>* facts;  // never null
  std::string_view requestID;      // "" outside a request
};

// Replaces the date-and-time text form of every later line by what the
// formatter makes of it (one line, without its newline). Installed once,
// before any thread logs; a null formatter restores the text form.
void SetFormatter(std::function<std::string(const Entry&)> formatter);
bool HasFormatter();

// The request this thread serves, named in the lines it logs while the
// scope lasts (with a formatter installed).
class RequestScope {
 public:
  explicit RequestScope(std::string id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace quenlatch::log
