/*
 * Cleans, joins and splits '/'-separated paths purely as text. Clean does the real work in one
 * left-to-right pass: it copies each element into its output and backs over it when a ".."
 * follows. Join, Dir and Rel all pass their input or result through Clean, while Base, Ext and
 * IsAbs look only at the text they are given.
 */
#include "base/path.h"

#include <algorithm>

namespace quenlatch::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // dotdot: the length of out below which ".." cannot back up.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backing up, for example: out "a/b" scans back from 'b' to the '/' and resizes to "a". For
      // "/a", w stops at dotdot (1) and leaves "/".
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element but the first; in a rooted path the leading '/'
      // already serves for it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  // Everything cancelled out, as in "a/..", so the result is "." rather than empty.
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  // An absolute b does not replace a: "/d" and "/etc/passwd" become "/d//etc/passwd", which cleans
  // to "/d/etc/passwd".
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  // Input made only of separators, such as "///", is empty by now and comes back as "/".
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // Keeping the last separator lets "/a" give "/"; with no separator, the empty view cleans to
  // ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string_view Ext(std::string_view p) {
  // Scans back from the end and stops at the first separator, so a dot in a directory name
  // ("a.b/c") is never found.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::optional<std::string> Rel(std::string_view basePath, std::string_view targetPath) {
  std::string base = Clean(basePath);
  std::string targ = Clean(targetPath);
  if (targ == base) return ".";
  // Without this, Rel(".", "a") would climb out of the "." element and give "../a" instead of "a".
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return std::nullopt;

  // Advance both to their first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Each pass compares one element from each side, [b0, bi) and [t0, ti); for rooted paths the
  // first pair is the empty text before '/'. Equal paths returned above, so some pair differs and
  // ends the loop.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Base elements are left: climb out of them before descending.
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) out.append("/").append(targ, t0);
    return out;
  }
  // Base used up: the target's remaining elements are the answer, so Rel("/d", "/d/a/b") gives
  // "a/b".
  return targ.substr(t0);
}

}  // namespace quenlatch::path
