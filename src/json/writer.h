#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The JSON encoder. Two layouts: compact (no white space) and indented (two
// spaces per level, one member or element per line, "[]" and "{}" for empty
// containers). Strings are escaped so that the output is safe to embed in
// HTML and always valid UTF-8, whatever bytes the input holds.
namespace quenlatch::json {

// Appends s as a quoted JSON string: the usual short escapes, other control
// characters as \u00XX, <, > and & as \u003c, \u003e, \u0026, U+2028 and
// U+2029 escaped, and each byte that is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Layout { kCompact, kIndented };
  explicit Writer(Layout layout = Layout::kCompact) : indented_(layout == Layout::kIndented) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline();

  bool indented_;
  bool afterKey_ = false;
  std::string out_;
  std::vector<int> counts_;  // elements written in each open container
};

}  // namespace quenlatch::json
