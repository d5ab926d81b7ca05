#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

// The allow-list: packages the proxy scans and reports but never refuses.
namespace quenlatch::policy {

class AllowList {
 public:
  // Adds one entry: "name", "name@version" (that version exactly) or
  // "@scope/*" (every package of the scope). An entry of any other form is
  // not added, and the reason comes back.
  std::optional<std::string> Add(std::string_view entry);

  // Whether the release is allowed. An empty version matches only entries
  // that name the whole package or its scope.
  bool Allows(std::string_view name, std::string_view version) const;
  bool empty() const { return names_.empty() && releases_.empty() && scopes_.empty(); }

  // Adds every entry of the other list.
  void Merge(const AllowList& other);
  // The entries in the forms Add takes, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::set<std::string, std::less<>> names_;
  std::set<std::string, std::less<>> releases_;  // "name@version"
  std::set<std::string, std::less<>> scopes_;    // "@scope"
};

// The list from the configuration file's top-level "allow" key, decoded on
// its own so that nothing in it can change how the other keys decode.
struct AllowConfig {
  AllowList list;
  std::vector<std::string> problems;  // one line per ignored entry
};

// Decodes the "allow" member of a parsed configuration document. A missing
// or null key gives an empty list; a value that is not a list, and each
// entry that is not a well-formed text, is reported and ignored.
AllowConfig DecodeAllow(const json::Value& doc);

// Decodes a list of entries, such as the one a fleet shares; each problem
// line starts with origin ("store: allow entry ... ignored: ...").
AllowConfig DecodeAllowEntries(const json::Value& list, std::string_view origin);

// The list as a JSON array of its entries: what DecodeAllowEntries reads.
std::string EncodeAllowEntries(const AllowList& list);

// Reads the file and decodes its "allow" key. A file that is missing or not
// valid JSON gives an empty list and no problems: the file's other keys
// then do not apply either, silently.
AllowConfig LoadAllow(const std::string& path);

}  // namespace quenlatch::policy
