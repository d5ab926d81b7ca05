#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlatch::http {

// A header name in canonical form: the first letter and every letter after
// a hyphen upper case, the rest lower case ("content-type" ->
// "Content-Type"). Names with characters outside a token stay as they are.
std::string CanonicalKey(std::string_view name);

// An ordered multi-map of header fields. Names compare without regard to
// case; each field keeps the name it was added with.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of the name
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  // Room for n fields in all, so that adding them one by one allocates once.
  void Reserve(size_t n) { fields_.reserve(n); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quenlatch::http
