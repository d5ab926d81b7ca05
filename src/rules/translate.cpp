#include "rules/translate.h"

#include <cctype>
#include <cstdio>

namespace quenlatch::rules {
namespace {

constexpr std::string_view kSpace = "\\t\\n\\f\\r ";
constexpr std::string_view kDigit = "0-9";
constexpr std::string_view kWord = "0-9A-Za-z_";

bool isPunct(unsigned char c) { return c < 0x80 && std::ispunct(c) != 0; }

void appendByte(std::string& out, unsigned char c) {
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  out += hex;
}

// The members of the class a Perl escape stands for, or "" when the escape
// is not one of them.
std::string_view classMembers(char c) {
  switch (c) {
    case 's':
    case 'S':
      return kSpace;
    case 'd':
    case 'D':
      return kDigit;
    case 'w':
    case 'W':
      return kWord;
    default:
      return {};
  }
}

// The length of a counted repetition at the start of s ("{3}", "{3,}",
// "{3,5}"), or 0 when s does not start with one. Both libraries read any
// other '{' as a literal brace.
size_t repetitionLength(std::string_view s) {
  size_t i = 1;
  const auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  if (!digits()) return 0;
  if (i < s.size() && s[i] == ',') {
    ++i;
    digits();
  }
  if (i < s.size() && s[i] == '}') return i + 1;
  return 0;
}

class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  std::optional<std::string> Run() {
    while (pos_ < in_.size()) {
      if (!step()) return std::nullopt;
    }
    return out_;
  }

 private:
  bool step() {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    switch (c) {
      case '\\':
        return escape();
      case '[':
        return charClass();
      case '.':
        out_ += "[^\\n]";
        ++pos_;
        return true;
      case '(':
        return group();
      case '{':
        return brace();
      case '^':
      case '$':
        return false;
      case ')':
      case '|':
      case '?':
      case '*':
      case '+':
        out_ += static_cast<char>(c);
        ++pos_;
        return true;
      default:
        appendByte(out_, c);
        ++pos_;
        return true;
    }
  }

  bool escape() {
    if (pos_ + 1 >= in_.size()) return false;
    const char e = in_[pos_ + 1];
    pos_ += 2;
    if (std::string_view members = classMembers(e); !members.empty()) {
      const bool negated = std::isupper(static_cast<unsigned char>(e)) != 0;
      out_ += negated ? "[^" : "[";
      out_ += members;
      out_ += ']';
      return true;
    }
    if (e == 'b' || e == 'B' || isPunct(static_cast<unsigned char>(e))) {
      out_ += '\\';
      out_ += e;
      return true;
    }
    return false;
  }

  bool group() {
    if (in_.substr(pos_, 3) == "(?:") {
      out_ += "(?:";
      pos_ += 3;
      return true;
    }
    if (in_.substr(pos_, 2) == "(?") return false;  // flags, named groups
    out_ += "(?:";
    ++pos_;
    return true;
  }

  bool brace() {
    const size_t n = repetitionLength(in_.substr(pos_));
    if (n == 0) {
      out_ += "\\{";
      ++pos_;
      return true;
    }
    out_ += in_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // A bracketed class, copied member by member. A ']' right after '[' or
  // '[^' is a member in both libraries; a '[' inside could open a POSIX
  // class, which is not rewritten.
  bool charClass() {
    ++pos_;
    out_ += '[';
    if (pos_ < in_.size() && in_[pos_] == '^') {
      out_ += '^';
      ++pos_;
    }
    bool first = true;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == ']' && !first) {
        out_ += ']';
        ++pos_;
        return true;
      }
      first = false;
      if (c == '[') return false;
      if (c == ']') {
        out_ += "\\]";
        ++pos_;
      } else if (c == '\\') {
        if (!classEscape()) return false;
      } else {
        appendByte(out_, c);
        ++pos_;
      }
    }
    return false;  // unterminated
  }

  bool classEscape() {
    if (pos_ + 1 >= in_.size()) return false;
    const char e = in_[pos_ + 1];
    pos_ += 2;
    if (std::string_view members = classMembers(e); !members.empty()) {
      if (std::isupper(static_cast<unsigned char>(e))) return false;  // a negated set inside a set
      out_ += members;
      return true;
    }
    if (isPunct(static_cast<unsigned char>(e))) {
      out_ += '\\';
      out_ += e;
      return true;
    }
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> ToVectorscan(std::string_view re2Pattern) { return Translator(re2Pattern).Run(); }

}  // namespace quenlatch::rules
