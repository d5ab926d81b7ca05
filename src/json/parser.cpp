/*
 * A recursive-descent JSON parser over a string_view with a single cursor, building Value trees.
 * Document skips leading space and parses one value; when the whole text must be JSON, it then
 * rejects anything but whitespace after that value. Parse and ParseFirst differ only in that flag.
 * Numbers are kept as their source text, strings are decoded with invalid UTF-8 and unpaired
 * surrogates replaced rather than rejected, object members keep document order including duplicate
 * keys, and a depth counter on arrays and objects stops recursion past kMaxDepth.
 */
#include <cstdint>
#include <cstdio>

#include "json/utf8.h"
#include "json/value.h"

namespace quenlatch::json {
namespace {

// Nesting beyond this is refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

class Parser {
 public:
  // Only the view is held, so the text must outlive the Parser; the Values it builds own their
  // strings.
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Document(bool wholeText) {
    skipSpace();
    Value v;
    if (auto err = value(v, 0); !err.ok()) return err.error();
    if (wholeText) {
      skipSpace();
      // Trailing text fails here, naming the offending character: both "{} x" and "{}{}" fail.
      if (pos_ < s_.size()) return syntax("after top-level value");
    }
    return v;
  }

 private:
  Error syntax(std::string_view context) const {
    // Running out of input gives kUnexpectedEnd instead of naming a character.
    if (pos_ >= s_.size()) return Error(std::string(kUnexpectedEnd));
    // 16 bytes covers the longest form: quote, backslash, x, two hex digits, quote and the
    // terminator.
    char buf[16];
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x20 && c < 0x7f) {
      // Printable ASCII is quoted as itself; any other byte, such as the first byte of a
      // byte-order mark, is shown in hex.
      std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
      std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    }
    return Error(std::string("invalid character ") + buf + " " + std::string(context));
  }

  // Only the four JSON whitespace characters are skipped.
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool consume(std::string_view word) {
    // substr clamps at the end of the text, so a short tail simply fails to compare.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status value(Value& v, int depth) {
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    switch (s_[pos_]) {
      case '{':
        // Depth counts containers, so a top-level object or array is at depth 1.
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = Value::Kind::kString;
        return string(v.text);
      case 't':
      case 'f':
      case 'n':
        return literal(v);
      default:
        // Any other character, including a stray one, goes to number, which reports "looking for
        // beginning of value" when no '-' was consumed.
        return number(v);
    }
  }

  Status literal(Value& v) {
    // consume needs the full word, so "tru" or "nul" fails with "in literal".
    if (consume("true")) {
      v.kind = Value::Kind::kBool;
      v.boolean = true;
    } else if (consume("false")) {
      v.kind = Value::Kind::kBool;
    } else if (consume("null")) {
      v.kind = Value::Kind::kNull;
    } else {
      return syntax("in literal");
    }
    return Status::Ok();
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  Status number(Value& v) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A lone '-' fails with "in numeric literal".
    if (!digit()) return syntax(start == pos_ ? "looking for beginning of value" : "in numeric literal");
    // A leading zero is consumed alone: in "01" parsing stops after the '0', and the caller then
    // rejects the '1' as an unexpected character.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    // A fraction needs at least one digit, so "1." fails.
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // The exponent sign is optional, but at least one digit must follow, so "1e" fails.
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    v.kind = Value::Kind::kNumber;
    // The text is kept verbatim, with range and integer checks left to decoding, so 1e400 parses
    // here.
    v.text.assign(s_.substr(start, pos_ - start));
    return Status::Ok();
  }

  // UTF-8 encoding by range: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
  static void appendRune(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (r >> 6)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (r >> 12)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (r >> 18)));
      out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  // Four hex digits at pos_, or -1.
  int32_t hex4() {
    // With fewer than four characters left this returns -1 and pos_ does not move.
    if (s_.size() - pos_ < 4) return -1;
    int32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + static_cast<size_t>(i)];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = (c | 0x20) - 'a' + 10;
      } else {
        return -1;
      }
      r = r * 16 + d;
    }
    pos_ += 4;
    return r;
  }

  Status escape(std::string& out) {
    if (pos_ >= s_.size()) return syntax("in string escape code");
    const char c = s_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return Status::Ok();
      case '\\':
        out.push_back('\\');
        return Status::Ok();
      case '/':
        out.push_back('/');
        return Status::Ok();
      case 'b':
        out.push_back('\b');
        return Status::Ok();
      case 'f':
        out.push_back('\f');
        return Status::Ok();
      case 'n':
        out.push_back('\n');
        return Status::Ok();
      case 'r':
        out.push_back('\r');
        return Status::Ok();
      case 't':
        out.push_back('\t');
        return Status::Ok();
      case 'u':
        break;
      default:
        // Stepping back makes the error point at the bad escape letter rather than past it.
        --pos_;
        return syntax("in string escape code");
    }
    int32_t r = hex4();
    if (r < 0) return syntax("in \\u hexadecimal character escape");
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate pairs with an escaped low one; alone it is U+FFFD.
      const size_t save = pos_;
      if (consume("\\u")) {
        int32_t lo = hex4();
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                              (static_cast<uint32_t>(lo) - 0xDC00));
          return Status::Ok();
        }
      }
      pos_ = save;
      r = 0xFFFD;
    } else if (r >= 0xDC00 && r < 0xE000) {
      // A low surrogate with no high one before it is replaced as well.
      r = 0xFFFD;
    }
    appendRune(out, static_cast<uint32_t>(r));
    return Status::Ok();
  }

  Status string(std::string& out) {
    ++pos_;  // the opening quote
    // Cleared so the target holds only this string's bytes.
    out.clear();
    for (;;) {
      if (pos_ >= s_.size()) return syntax("in string literal");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Status::Ok();
      }
      if (c == '\\') {
        ++pos_;
        if (auto err = escape(out); !err.ok()) return err;
      } else if (c < 0x20) {
        return syntax("in string literal");
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else if (size_t n = Utf8SequenceLength(s_, pos_)) {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      } else {
        // One replacement per bad byte, so two invalid bytes in a row yield two replacements.
        out.append("\xEF\xBF\xBD");  // U+FFFD for each invalid byte
        ++pos_;
      }
    }
  }

  Status array(Value& v, int depth) {
    // Checked before consuming '['. Each level recurses through value and then array, so the limit
    // bounds stack use.
    if (depth > kMaxDepth) return Error("exceeded max depth");
    ++pos_;
    v.kind = Value::Kind::kArray;
    skipSpace();
    // An empty array is handled before the loop; after a ',' an element is required, so "[1,]"
    // fails in value.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Status::Ok();
    }
    for (;;) {
      skipSpace();
      // The element is appended first and parsed in place, so nested values need no copy.
      v.elements.emplace_back();
      if (auto err = value(v.elements.back(), depth); !err.ok()) return err;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Status::Ok();
      }
      return syntax("after array element");
    }
  }

  Status object(Value& v, int depth) {
    if (depth > kMaxDepth) return Error("exceeded max depth");
    ++pos_;
    v.kind = Value::Kind::kObject;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Status::Ok();
    }
    for (;;) {
      skipSpace();
      // Keys must be strings; this also rejects a '}' after ',', so trailing commas fail.
      if (pos_ >= s_.size() || s_[pos_] != '"') return syntax("looking for beginning of object key string");
      std::string key;
      if (auto err = string(key); !err.ok()) return err;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return syntax("after object key");
      ++pos_;
      skipSpace();
      // Duplicate keys are appended, not merged; decoding resolves them by their order.
      v.members.push_back(Member{std::move(key), Value{}});
      if (auto err = value(v.members.back().value, depth); !err.ok()) return err;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Status::Ok();
      }
      return syntax("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text).Document(true); }

Result<Value> ParseFirst(std::string_view text) { return Parser(text).Document(false); }

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  // Reached only for a kind value outside the enumerators.
  return "value";
}

}  // namespace quenlatch::json
