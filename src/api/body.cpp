#include "api/body.h"

#include <string>
#include <string_view>

namespace quenlatch::api::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isStructural(char c) { return std::string_view("{}[],:\"").find(c) != std::string_view::npos; }

// Follows the bytes of a JSON text just far enough to tell where its first
// value ends: string and escape state and the nesting depth. Whether the
// value is well formed is the parser's business, once.
class ValueEnd {
 public:
  // True once the first value is complete with this byte.
  bool Feed(char c) {
    switch (state_) {
      case State::kBefore:
        if (isSpace(c)) return false;
        if (c == '{' || c == '[') {
          depth_ = 1;
          state_ = State::kNested;
        } else if (c == '"') {
          state_ = State::kString;
        } else if (isStructural(c)) {
          return true;  // malformed from the start
        } else {
          state_ = State::kScalar;
        }
        return false;
      case State::kScalar:
        return isSpace(c) || isStructural(c);
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          if (depth_ == 0) return true;
          state_ = State::kNested;
        }
        return false;
      case State::kNested:
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          return --depth_ == 0;
        }
        return false;
    }
    return false;
  }

 private:
  enum class State { kBefore, kScalar, kString, kNested };
  State state_ = State::kBefore;
  bool escaped_ = false;
  size_t depth_ = 0;
};

}  // namespace

FirstValue ReadFirstValue(io::Reader& body) {
  std::string text;
  ValueEnd end;
  char buf[16 * 1024];
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    if (!n) return {n.error(), false};
    if (*n == 0) return {json::ParseFirst(text), false};
    const size_t from = text.size();
    text.append(buf, *n);
    for (size_t i = from; i < text.size(); ++i) {
      if (end.Feed(text[i])) return {json::ParseFirst(text), false};
    }
    if (text.size() > kMaxBody) {
      // Malformed early is still a bad body; well formed but unfinished is
      // too large.
      Result<json::Value> v = json::ParseFirst(text);
      const bool unfinished = !v && v.error().message() == json::kUnexpectedEnd;
      return {std::move(v), unfinished};
    }
  }
}

}  // namespace quenlatch::api::detail
