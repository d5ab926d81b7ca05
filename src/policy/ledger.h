#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the proxy decided during one run, for the summary a user reads when
// the run ends: every tarball refused, or passed only because of the
// allow-list, and how many tarballs were judged.
namespace quenlatch::policy {

struct Decision {
  std::string package;   // name@version, or the name alone
  std::string decision;  // "BLOCKED" or "ALLOWED"
  int64_t risk = 0;
  std::string reason;
  std::string reportID;
};

struct Totals {
  int64_t checked = 0;    // tarballs judged, from a scan, the cache or the feed
  int64_t fromCache = 0;  // judged from the scan cache
  int64_t refused = 0;
};

// Safe for the proxy's request threads to write while another reads.
class Ledger {
 public:
  void Checked(bool fromCache);
  void Note(Decision d);
  // Releases a package document was served without, "1.2.0 (5 h old)",
  // with why; the latest word for each package holds.
  void Hid(const std::string& package, std::string releases);

  std::vector<Decision> decisions() const;
  std::map<std::string, std::string> hidden() const;
  Totals totals() const;

 private:
  mutable std::mutex mu_;
  std::vector<Decision> decisions_;
  std::map<std::string, std::string> hidden_;
  Totals totals_;
};

// The summary: one line per decision, "name@version  BLOCKED  risk N
// <reason>  report <id>", then "quenlatch: N tarballs checked, N from
// cache, N refused". Every line ends in a newline. Packages served without
// some of their releases come before the totals, one line each: "name
// HIDDEN  <releases>".
std::string Summary(const Ledger& ledger);

}  // namespace quenlatch::policy
