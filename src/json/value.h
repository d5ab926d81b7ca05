#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The JSON decoder's document model. Members stay in document order (a
// repeated key is decoded again, the last one winning) and numbers keep
// their literal text, so a record decoder can insist on an integer literal
// while any valid number is accepted where nobody looks at it.
namespace quenlatch::json {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's UTF-8 content, or a number's literal
  std::vector<Value> elements;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// The error of a text that ends inside its value: a stream reader can
// wait for more.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Parses a text that must hold exactly one JSON value, with white space
// around it. Invalid UTF-8 and lone surrogate escapes inside strings become
// U+FFFD; a byte-order mark is invalid.
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of a stream (a request body) and ignores
// whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// The kind of a value in words, for error messages: "string", "number"...
std::string_view KindName(Value::Kind kind);

}  // namespace quenlatch::json
