/*
 * Diffs two package lists by name. Each list is grouped into a sorted map from name to release
 * text, with workspace entries dropped, and each name present in either list is then compared
 * release by release.
 */
#include "lockfile/compare.h"

#include <map>

namespace quenlatch::lockfile {
namespace {

// The release a package entry stands for, under its name.
std::string release(const Package& p) { return p.version.empty() ? p.origin : p.version; }

using Releases = std::map<std::string, std::map<std::string, const Package*>>;

Releases byName(const std::vector<Package>& packages) {
  Releases out;
  for (const Package& p : packages) {
    if (p.source == Source::kWorkspace) continue;
    // When a release repeats under one name, emplace keeps the first entry.
    out[p.name].emplace(release(p), &p);
  }
  return out;
}

}  // namespace

std::vector<Change> Compare(const std::vector<Package>& before, const std::vector<Package>& after) {
  const Releases old = byName(before), now = byName(after);
  std::map<std::string, bool> names;
  for (const auto& [n, r] : old) names[n] = true;
  for (const auto& [n, r] : now) names[n] = true;
  static const std::map<std::string, const Package*> kNone;
  std::vector<Change> out;
  for (const auto& [name, _] : names) {
    const auto o = old.find(name), n = now.find(name);
    const auto& was = o == old.end() ? kNone : o->second;
    const auto& is = n == now.end() ? kNone : n->second;
    std::vector<const Package*> lost, gained;
    for (const auto& [r, p] : was) {
      if (!is.count(r)) lost.push_back(p);
    }
    for (const auto& [r, p] : is) {
      if (!was.count(r)) gained.push_back(p);
    }
    // Lost and gained releases pair up in sorted text order, and the surplus becomes additions or
    // removals. With 1.0.0 and 2.0.0 before and 2.0.0, 3.0.0 and 4.0.0 after, 1.0.0 changes to
    // 3.0.0 and 4.0.0 is added.
    size_t i = 0;
    for (; i < lost.size() && i < gained.size(); ++i) out.push_back({Change::Kind::kChanged, *lost[i], *gained[i]});
    for (size_t j = i; j < gained.size(); ++j) out.push_back({Change::Kind::kAdded, {}, *gained[j]});
    for (size_t j = i; j < lost.size(); ++j) out.push_back({Change::Kind::kRemoved, *lost[j], {}});
  }
  return out;
}

}  // namespace quenlatch::lockfile
