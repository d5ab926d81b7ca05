/*
 * Maps parsed JSON values onto record fields. DecodeObject decides which member goes to which
 * field index, and the DecodeX helpers each convert one value, leaving the target untouched on
 * null. A key names a field either exactly or after fold, and a wrong kind yields an error naming
 * the value's kind, the field and the wanted type.
 */
#include "json/decode.h"

#include <charconv>

namespace quenlatch::json {
namespace {

Error typeError(const Value& v, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(KindName(v.kind)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// Folds a key so that letters match whatever their case: ASCII letters to
// upper case, and the two non-ASCII runes whose fold set holds an ASCII
// letter (U+212A KELVIN SIGN, U+017F LONG S) to that letter.
std::string fold(std::string_view s) {
  // Folded output can be shorter than s, since each multibyte rune checked below collapses to one
  // ASCII letter; all other bytes, including other non-ASCII ones, pass through unchanged.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('K');
      i += 2;
      continue;
    }
    if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('S');
      i += 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool KeyMatches(std::string_view key, std::string_view field) {
  // An exact match skips building both folded copies.
  return key == field || fold(key) == fold(field);
}

Status DecodeObject(const Value& v, std::string_view record, std::initializer_list<std::string_view> fields,
                    const std::function<Status(size_t, const Value&)>& onField) {
  if (v.kind == Value::Kind::kNull) return Status::Ok();
  if (v.kind != Value::Kind::kObject) return typeError(v, record, "object");
  for (const auto& [key, member] : v.members) {
    // A match equal to fields.size() means no field is named by this key.
    size_t index = 0, match = fields.size();
    for (std::string_view f : fields) {
      if (key == f) {
        match = index;
        break;
      }
      // An exact match anywhere beats an earlier folded one: with fields {"id", "ID"} and key
      // "ID", match is 0 after the fold, then becomes 1 on the exact match and the loop breaks.
      if (match == fields.size() && KeyMatches(key, f)) match = index;
      ++index;
    }
    if (match == fields.size()) continue;
    // Members are handled in document order, so a repeated key calls onField again and its later
    // value overwrites the earlier one; the first error stops the decode.
    if (auto err = onField(match, member); !err.ok()) return err;
  }
  return Status::Ok();
}

Status DecodeInt(const Value& v, std::string_view field, int64_t& out) {
  if (v.kind == Value::Kind::kNull) return Status::Ok();
  if (v.kind != Value::Kind::kNumber) return typeError(v, field, "int64");
  int64_t n = 0;
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  // from_chars stops at '.' or 'e', so ptr != end rejects "1.0" and "1e2", and 9223372036854775808
  // fails with result_out_of_range.
  auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) {
    return Error("json: cannot unmarshal number " + v.text + " into field " + std::string(field) +
                 " of type int64");
  }
  // out is written only on success.
  out = n;
  return Status::Ok();
}

Status DecodeString(const Value& v, std::string_view field, std::string& out) {
  if (v.kind == Value::Kind::kNull) return Status::Ok();
  if (v.kind != Value::Kind::kString) return typeError(v, field, "string");
  out = v.text;
  return Status::Ok();
}

Status DecodeBool(const Value& v, std::string_view field, bool& out) {
  if (v.kind == Value::Kind::kNull) return Status::Ok();
  if (v.kind != Value::Kind::kBool) return typeError(v, field, "bool");
  out = v.boolean;
  return Status::Ok();
}

Status DecodeIntMap(const Value& v, std::string_view field, std::map<std::string, int64_t>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.clear();
    return Status::Ok();
  }
  if (v.kind != Value::Kind::kObject) return typeError(v, field, "map[string]int");
  // The map is not cleared first: existing entries stay and matching keys are overwritten, and a
  // failure partway through leaves the earlier members already written.
  for (const auto& [key, member] : v.members) {
    int64_t n = 0;
    if (auto err = DecodeInt(member, field, n); !err.ok()) return err;
    out[key] = n;
  }
  return Status::Ok();
}

}  // namespace quenlatch::json
