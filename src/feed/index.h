#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "feed/osv.h"

// The known-malicious list as the proxy and the scan command consult it: a
// compact index of the feed's advisories by package name, kept as one text
// file under the state directory.
namespace quenlatch::feed {

class Index {
 public:
  void Add(const Advisory& a);

  // The identifier of an advisory that names this release ("MAL-..."), if
  // any. An empty version matches only advisories for every version.
  std::optional<std::string> Lookup(std::string_view name, std::string_view version) const;

  int64_t records() const { return records_; }
  int64_t updated() const { return updated_; }  // seconds since 1970
  void setUpdated(int64_t seconds) { updated_ = seconds; }

  // The file form: a header, then one line per version list or span.
  // Names and versions with white space or control characters are left out.
  std::string Serialize() const;
  static Result<Index> Parse(std::string_view text);

 private:
  struct Entry {
    std::string id;
    std::vector<std::string> versions;
    std::vector<Span> spans;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> byName_;
  int64_t records_ = 0;
  int64_t updated_ = 0;
};

// Where the index lives: index.txt in the state directory's feed folder.
std::string IndexPath();

// Reads the index; the error of a missing file is "not found" underneath.
Result<Index> Load(const std::string& path);
// Replaces the file whole, creating its directory.
Status Save(const std::string& path, const Index& index);

// "2026-12-17 05:40 UTC (3 days ago)": when the index was made, for people.
std::string DescribeAge(int64_t updated, int64_t now);

// "known malicious package (MAL-...)": the reason a refusal gives.
std::string Reason(const std::string& id);

}  // namespace quenlatch::feed
