#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

// Decoding a document into records, field by field. A null leaves the
// target as it was (records start zero-valued); a value of the wrong kind
// fails the whole decode.
namespace quenlatch::json {

// Calls onField for each member whose key names one of the fields, in
// document order, with the field's index. A key matches a field exactly,
// or else under simple case folding; other keys are ignored. A null
// document decodes nothing; anything but an object is an error.
Status DecodeObject(const Value& v, std::string_view record, std::initializer_list<std::string_view> fields,
                    const std::function<Status(size_t field, const Value&)>& onField);

// An integer field takes only an integer literal within 64 bits.
Status DecodeInt(const Value& v, std::string_view field, int64_t& out);
Status DecodeString(const Value& v, std::string_view field, std::string& out);
Status DecodeBool(const Value& v, std::string_view field, bool& out);

// A map of text to integers; a null makes it empty.
Status DecodeIntMap(const Value& v, std::string_view field, std::map<std::string, int64_t>& out);

// Whether key names the field: exactly, or equal under case folding.
bool KeyMatches(std::string_view key, std::string_view field);

}  // namespace quenlatch::json
