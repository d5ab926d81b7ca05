/*
 * Splits JavaScript or TypeScript source into a flat token list: identifiers, numbers, strings,
 * template parts, regular expressions and punctuation, dropping blanks and comments. Each token
 * keeps its offset, length, first byte and, for literals, where its cooked value lives: in the
 * source when it has no escapes, otherwise in the list's shared cooked buffer. Brace depth and a
 * stack of template depths let a closing brace resume a template literal, and the previous token
 * decides whether a slash starts a regex. LineIndex maps offsets back to lines, columns and
 * excerpts lazily.
 */
#include "precise/lexer.h"

#include <algorithm>
#include <array>

namespace quenlatch::precise {
namespace {

// Character classes by table: the tokenizer asks for every byte.
enum : uint8_t { kBlank = 1, kIdentStart = 2, kDigit = 4 };

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') t[c] |= kBlank;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80 || c == '\\')
      t[c] |= kIdentStart;
    if (c >= '0' && c <= '9') t[c] |= kDigit;
  }
  return t;
}();

bool isBlank(unsigned char c) { return kClass[c] & kBlank; }
bool isIdentStart(unsigned char c) { return kClass[c] & kIdentStart; }
bool isIdentPart(unsigned char c) { return kClass[c] & (kIdentStart | kDigit); }
bool isDigit(unsigned char c) { return kClass[c] & kDigit; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Keywords after which a slash starts a regular expression, not a division.
bool keywordBeforeExpression(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in",   "of",    "new",   "delete",
      "void",   "throw",  "case",       "else", "yield", "await", "do"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// A literal's cooked text: where it is, and whether in the cooked text.
struct Cooked {
  size_t at = 0, length = 0;
  bool escaped = false;
};

class Lexer {
 public:
  // Clearing tokens and cooked on entry lets the caller reuse one TokenList across files while
  // keeping its capacity.
  Lexer(std::string_view s, TokenList& out) : s_(s), list_(out), out_(out.tokens) {
    list_.source = s;
    out_.clear();
    list_.cooked.clear();
    // Real code averages well over four bytes a token.
    out_.reserve(TokensFor(s.size()));
  }

  void Run() {
    while (pos_ < s_.size()) step();
  }

 private:
  void step() {
    unsigned char c = s_[pos_];
    // Identifiers and blanks first: they are most of the bytes, and no other
    // token starts with their characters.
    if (isIdentStart(c)) {
      ident();
    } else if (isBlank(c)) {
      pos_ = skipWhile<kBlank>(pos_ + 1);
    } else if (c == '/' && peek(1) == '/') {
      skipLine();
    } else if (c == '/' && peek(1) == '*') {
      // An unterminated block comment swallows the rest of the source.
      size_t end = s_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? s_.size() : end + 2;
    } else if (c == '<' && s_.substr(pos_, 4) == "<!--") {
      skipLine();
    } else if (c == '#' && pos_ == 0 && peek(1) == '!') {
      skipLine();
    } else if (c == '"' || c == '\'') {
      quoted(static_cast<char>(c));
    } else if (c == '`') {
      ++pos_;
      templatePart(pos_ - 1);
    } else if (c == '}' && !templates_.empty() && templates_.back() == depth_) {
      templates_.pop_back();
      --depth_;
      ++pos_;
      templatePart(pos_ - 1);
    } else if (isDigit(c) || (c == '.' && isDigit(peek(1)))) {
      number();
    } else if (c == '/' && regexAllowed() && regex()) {
      // taken
    } else {
      punct();
    }
  }

  // The first position from i on whose byte is in none of the classes.
  template <uint8_t kClasses>
  size_t skipWhile(size_t i) const {
    const char* p = s_.data() + i;
    const char* end = s_.data() + s_.size();
    while (p < end && (kClass[static_cast<unsigned char>(*p)] & kClasses) != 0) ++p;
    return static_cast<size_t>(p - s_.data());
  }

  // Returns 0 past the end, which matches no character the callers test for.
  unsigned char peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : 0; }

  void skipLine() {
    size_t end = s_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? s_.size() : end;
  }

  [[gnu::always_inline]] void emit(Tok kind, size_t start, Cooked value = {}) {
    out_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start),
                    static_cast<uint32_t>(value.at), static_cast<uint32_t>(value.length), kind, value.escaped,
                    s_[start]});
  }

  // After a value (number, string, template, regex, a lone closing paren or bracket) a slash
  // divides; after an identifier only the listed keywords allow a regex, so "x / 2" divides and
  // "return /a/" is a regex. Any other punctuation, including multi-character operators, allows
  // one.
  bool regexAllowed() const {
    if (out_.empty()) return true;
    const Token& t = out_.back();
    switch (t.kind) {
      case Tok::kNumber:
      case Tok::kString:
      case Tok::kTemplate:
      case Tok::kRegex:
        return false;
      case Tok::kIdent:
        return keywordBeforeExpression(list_.Raw(t));
      case Tok::kPunct:
        return t.length != 1 || (t.first != ')' && t.first != ']');
    }
    return true;
  }

  // One escape after a backslash at pos_; appends its cooked value.
  void escape(std::string& value) {
    ++pos_;
    if (pos_ >= s_.size()) return;
    char e = s_[pos_++];
    switch (e) {
      case 'n':
        value += '\n';
        return;
      case 't':
        value += '\t';
        return;
      case 'r':
        value += '\r';
        return;
      case 'b':
        value += '\b';
        return;
      case 'f':
        value += '\f';
        return;
      case 'v':
        value += '\v';
        return;
      case '0':
        value += '\0';
        return;
      case '\r':
        if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        return;
      case '\n':
        return;
      case 'x':
        hexEscape(value, 2);
        return;
      case 'u':
        if (pos_ < s_.size() && s_[pos_] == '{') {
          size_t end = s_.find('}', pos_);
          if (end == std::string_view::npos || end - pos_ > 7) return;
          uint32_t cp = 0;
          for (size_t i = pos_ + 1; i < end; ++i) cp = cp * 16 + std::max(0, hexValue(s_[i]));
          pos_ = end + 1;
          appendUtf8(value, std::min<uint32_t>(cp, 0x10FFFF));
          return;
        }
        hexEscape(value, 4);
        return;
      default:
        value += e;
        return;
    }
  }

  // Stops at the first non-hex byte without appending, leaving that byte and the rest to be read
  // as plain text; e.g. \x4g cooks to g.
  void hexEscape(std::string& value, int digits) {
    uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      int h = pos_ < s_.size() ? hexValue(s_[pos_]) : -1;
      if (h < 0) return;
      cp = cp * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    appendUtf8(value, cp);
  }

  // Literal text from pos_ up to a stop character, which is left unread;
  // its cooked value. Text without escapes stays a view of the source.
  template <typename Stop>
  Cooked literal(Stop stop) {
    size_t body = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\\' && !stop(pos_)) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '\\') return {body, pos_ - body, false};
    std::string& value = list_.cooked;
    size_t at = value.size();
    // Once a backslash appears, the text read so far is copied into the shared cooked buffer and
    // the rest is decoded into it; at records where this literal's value begins there.
    value.append(s_.substr(body, pos_ - body));
    while (pos_ < s_.size() && !stop(pos_)) {
      if (s_[pos_] == '\\') {
        escape(value);
      } else {
        value += s_[pos_++];
      }
    }
    return {at, value.size() - at, true};
  }

  void quoted(char quote) {
    size_t start = pos_++;
    // Unterminated: stop at the line end.
    Cooked value = literal([&](size_t i) { return s_[i] == quote || s_[i] == '\n'; });
    if (pos_ < s_.size() && s_[pos_] == quote) ++pos_;
    emit(Tok::kString, start, value);
  }

  // A template part from start (the backquote or the closing brace) up to
  // the closing backquote or the next "${".
  void templatePart(size_t start) {
    Cooked value = literal(
        [&](size_t i) { return s_[i] == '`' || (s_[i] == '$' && i + 1 < s_.size() && s_[i + 1] == '{'); });
    // Ending at "${" emits the part, skips both characters and records the new depth so the
    // matching closing brace resumes this template.
    if (pos_ < s_.size() && s_[pos_] == '$') {
      pos_ += 2;
      emit(Tok::kTemplate, start, value);
      ++depth_;
      templates_.push_back(depth_);
      return;
    }
    // An unterminated template runs to the end of the source.
    if (pos_ < s_.size()) ++pos_;  // the closing backquote
    emit(Tok::kTemplate, start, value);
  }

  void number() {
    size_t start = pos_;
    while (pos_ < s_.size() && (isIdentPart(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    emit(Tok::kNumber, start);
  }

  void ident() {
    size_t start = pos_;
    pos_ = skipWhile<kIdentStart | kDigit>(pos_ + 1);
    emit(Tok::kIdent, start);
  }

  bool regex() {
    size_t start = pos_;
    size_t i = pos_ + 1;
    bool inClass = false;
    for (; i < s_.size(); ++i) {
      char c = s_[i];
      // A newline before the closing slash means this was no regex; returning false lets the slash
      // be read as punctuation.
      if (c == '\n') return false;
      if (c == '\\') {
        ++i;
        continue;
      }
      // Inside a character class a slash does not end the regex, as in /[/]/; after the closing
      // slash, flag letters join the token.
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      if (c == '/' && !inClass) break;
    }
    if (i >= s_.size()) return false;
    pos_ = i + 1;
    while (pos_ < s_.size() && isIdentPart(s_[pos_])) ++pos_;
    emit(Tok::kRegex, start);
    return true;
  }

  void punct() {
    size_t start = pos_;
    char c = s_[pos_++];
    // depth_ counts braces for template matching and never goes below zero on stray closing
    // braces.
    if (c == '{') ++depth_;
    if (c == '}' && depth_ > 0) --depth_;
    // Keep the few multi-character operators the analysis looks at whole.
    if ((c == '=' || c == '!') && peek(0) == '=') {
      ++pos_;
      if (peek(0) == '=') ++pos_;
    } else if (c == '=' && peek(0) == '>') {
      ++pos_;
    } else if (c == '.' && peek(0) == '.' && peek(1) == '.') {
      pos_ += 2;
    } else if ((c == '+' || c == '-' || c == '&' || c == '|') && peek(0) == static_cast<unsigned char>(c)) {
      ++pos_;
    }
    emit(Tok::kPunct, start);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<int> templates_;
  TokenList& list_;
  TokenArray& out_;
};

}  // namespace

void Tokenize(std::string_view source, TokenList& out) { Lexer(source, out).Run(); }

// Records line starts only up to the line holding offset, so positions early in a long file cost
// little; scanned_ marks how far the source has been searched.
void LineIndex::extendTo(uint32_t offset) const {
  while (scanned_ <= offset && scanned_ < source_.size()) {
    size_t nl = source_.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      scanned_ = source_.size();
      break;
    }
    starts_.push_back(static_cast<uint32_t>(nl + 1));
    scanned_ = nl + 1;
  }
}

Position LineIndex::At(uint32_t offset) const {
  extendTo(offset);
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  size_t line = static_cast<size_t>(it - starts_.begin());
  return {static_cast<int64_t>(line), static_cast<int64_t>(offset - starts_[line - 1]) + 1};
}

std::string_view LineIndex::LineText(uint32_t offset, size_t max) const {
  extendTo(offset);
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  size_t begin = *(it - 1);
  size_t end = source_.find('\n', begin);
  if (end == std::string_view::npos) end = source_.size();
  // A trailing carriage return is dropped so CRLF lines excerpt like LF lines.
  if (end > begin && source_[end - 1] == '\r') --end;
  // For long lines, centre the excerpt on the offset.
  if (end - begin > max) begin = std::max<size_t>(begin, offset > max / 4 ? offset - max / 4 : 0);
  return source_.substr(begin, std::min(end - begin, max));
}

}  // namespace quenlatch::precise
