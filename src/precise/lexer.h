#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A JavaScript tokenizer that is good enough to tell code from comments,
// string, template and regular-expression literals. It never fails: text it
// does not understand becomes punctuation, and an unterminated literal runs
// to the end of the input.
namespace quenlatch::precise {

enum class Tok { kIdent, kNumber, kString, kTemplate, kRegex, kPunct };

struct Token {
  Tok kind;
  std::string_view raw;  // the token's source text
  std::string value;     // strings and template parts: the cooked text
  uint32_t offset = 0;   // byte offset of raw in the source
};

// The tokens of source, comments dropped. A template literal gives one
// kTemplate token per literal part; the expressions between its parts are
// tokenized as code.
std::vector<Token> Tokenize(std::string_view source);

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
