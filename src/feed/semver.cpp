/*
 * Compares two version strings by semantic-version precedence. parse splits each string into three
 * numeric core parts and a list of pre-release identifiers that view into the caller's strings.
 * CompareVersions orders the core first, then a release over its pre-releases, then the
 * identifiers one by one.
 */
#include "feed/semver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlatch::feed {
namespace {

struct Version {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  // At most 18 digits, so stoull can never overflow. A longer run of digits is not numeric: it
  // fails as a core part and compares as text inside a pre-release.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Version> parse(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == '=')) s.remove_prefix(1);
  // Build metadata is cut off before the dash search, so a dash inside it, as in 1.0.0+b-1, starts
  // no pre-release.
  s = s.substr(0, s.find('+'));
  Version v;
  const size_t dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.');
    const std::string_view part = core.substr(0, dot);
    if (!numeric(part) || (i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    v.core[i] = std::stoull(std::string(part));
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      const size_t dot = pre.find('.');
      const std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Numeric identifiers compare by value, so "01" equals "1".
    const uint64_t x = std::stoull(std::string(a)), y = std::stoull(std::string(b));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const std::optional<Version> x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  }
  // A release ranks above its pre-releases, and a shorter matching list ranks lower: 1.0.0-alpha <
  // 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    if (int c = compareIdentifiers(x->pre[i], y->pre[i])) return c;
  }
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

}  // namespace quenlatch::feed
