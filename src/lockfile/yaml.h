#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The part of YAML that lockfiles are written in: mappings, sequences and
// scalars, read into a small tree. Anchors and aliases are refused (no
// lockfile writer uses them, and expanding them is how a small document
// becomes a huge one); tags are ignored.
namespace quenlatch::lockfile {

struct YamlMember;

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  std::string scalar;
  std::vector<YamlNode> items;
  std::vector<YamlMember> members;  // in document order

  // The member's value, or nullptr; the last of repeated keys.
  const YamlNode* Find(std::string_view key) const;
  // The member's scalar, or "" when absent or not a scalar.
  std::string_view Text(std::string_view key) const;
  // Whether the member is the scalar true.
  bool Flag(std::string_view key) const;
};

// A mapping's entry: a struct rather than a pair, which may not hold the
// node it is declared in.
struct YamlMember {
  std::string key;
  YamlNode value;
};

// The first document of text; an empty text is a null node. Errors name the
// line.
Result<YamlNode> ParseYaml(std::string_view text);

}  // namespace quenlatch::lockfile
