#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// A JavaScript tokenizer that is good enough to tell code from comments,
// string, template and regular-expression literals. It never fails: text it
// does not understand becomes punctuation, and an unterminated literal runs
// to the end of the input.
namespace quenlatch::precise {

enum class Tok { kIdent, kNumber, kString, kTemplate, kRegex, kPunct };

// Plain views, so that a list of a million tokens is one flat array.
struct Token {
  Tok kind;
  uint32_t offset = 0;     // byte offset of raw in the source
  std::string_view raw;    // the token's source text
  std::string_view value;  // strings and template parts: the cooked text
};

// The tokens of one source. A cooked value is a view of the source when the
// literal holds no escape, else of a string kept in cooked.
struct TokenList {
  std::vector<Token> tokens;
  std::deque<std::string> cooked;
};

// The tokens of source, comments dropped, replacing what out held (its
// capacity is kept for the next source). A template literal gives one
// kTemplate token per literal part; the expressions between its parts are
// tokenized as code.
void Tokenize(std::string_view source, TokenList& out);

// The 1-based line and byte column of an offset.
struct Position {
  int64_t line = 1;
  int64_t column = 1;
};

class LineIndex {
 public:
  explicit LineIndex(std::string_view source);
  Position At(uint32_t offset) const;
  // The line holding offset, without its line end, cut to at most max bytes.
  std::string_view LineText(uint32_t offset, size_t max) const;

 private:
  std::string_view source_;
  std::vector<uint32_t> starts_;
};

}  // namespace quenlatch::precise
