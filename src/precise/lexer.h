#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// A JavaScript tokenizer that is good enough to tell code from comments,
// string, template and regular-expression literals. It never fails: text it
// does not understand becomes punctuation, and an unterminated literal runs
// to the end of the input.
namespace quenlatch::precise {

enum class Tok : uint8_t { kIdent, kNumber, kString, kTemplate, kRegex, kPunct };

// Twenty bytes of plain offsets: a bundle has millions of tokens, and every
// pass of the analysis reads them all.
struct Token {
  uint32_t offset = 0;  // of the token's source text
  uint32_t length = 0;
  // Strings and template parts: where the cooked text is, in the source or,
  // for a literal with escapes, in the list's cooked text.
  uint32_t valueAt = 0;
  uint32_t valueLength = 0;
  Tok kind = Tok::kPunct;
  bool escaped = false;
  char first = 0;  // of the source text: most tests of a token end here
};
static_assert(std::is_trivially_copyable_v<Token>);

// A growable array of tokens whose free capacity is left unwritten: the
// tokenizer appends millions of them and must not pay for clearing or for
// a call per token.
class TokenArray {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  const Token& operator[](size_t i) const { return data_.get()[i]; }
  const Token& back() const { return data_.get()[size_ - 1]; }
  const Token* begin() const { return data_.get(); }
  const Token* end() const { return data_.get() + size_; }

  // The most tokens the array has held: the memory written so far.
  size_t touched() const { return std::max(touched_, size_); }

  void clear() {
    touched_ = touched();
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > capacity_) regrow(n);
  }
  void push_back(const Token& t) {
    if (size_ == capacity_) regrow(2 * capacity_ + 16);
    data_.get()[size_++] = t;
  }
  // Gives the memory back.
  void release() {
    data_.reset();
    capacity_ = size_ = touched_ = 0;
  }

 private:
  void regrow(size_t capacity) {
    Token* bigger = static_cast<Token*>(std::malloc(capacity * sizeof(Token)));
    if (bigger == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(bigger, data_.get(), size_ * sizeof(Token));
    data_.reset(bigger);
    capacity_ = capacity;
  }

  struct Free {
    void operator()(Token* p) const { std::free(p); }
  };
  std::unique_ptr<Token, Free> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t touched_ = 0;
};

// The tokens of one source.
struct TokenList {
  std::string_view source;
  TokenArray tokens;
  std::string cooked;  // the cooked text of literals with escapes, one after another

  std::string_view Raw(const Token& t) const { return source.substr(t.offset, t.length); }
  std::string_view Value(const Token& t) const {
    return (t.escaped ? std::string_view(cooked) : source).substr(t.valueAt, t.valueLength);
  }
};

// The tokens of source, comments dropped, replacing what out held (its
// capacity is kept for the next source). A template literal gives one
// kTemplate token per literal part; the expressions between its parts are
// tokenized as code.
void Tokenize(std::string_view source, TokenList& out);

// The room Tokenize makes for the tokens of a source of so many bytes.
inline size_t TokensFor(size_t bytes) { return bytes / 4 + 16; }

// The 1-based line and byte column of an offset.
struct Position {
  int64_t line = 1;
  int64_t column = 1;
};

// Line starts are found only as far as the offsets asked for: most files
// have no finding at all, or findings near the top.
class LineIndex {
 public:
  explicit LineIndex(std::string_view source) : source_(source) {}
  Position At(uint32_t offset) const;
  // The line holding offset, without its line end, cut to at most max bytes.
  std::string_view LineText(uint32_t offset, size_t max) const;

 private:
  void extendTo(uint32_t offset) const;

  std::string_view source_;
  mutable std::vector<uint32_t> starts_{0};
  mutable size_t scanned_ = 0;  // line ends before this are in starts_
};

}  // namespace quenlatch::precise
