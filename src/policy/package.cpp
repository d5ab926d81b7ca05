/*
 * Validates package names and exact versions, and recovers the release a registry tarball path
 * points at. PackageFromTarballPath takes the name from the element before "/-/" and prefixes a
 * scope when the element before that starts with @. It reads the version from the file name after
 * stripping a tarball suffix.
 */
#include "policy/package.h"

#include <algorithm>

namespace quenlatch::policy {
namespace {

bool namePartChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool validNamePart(std::string_view part) {
  // The length and leading-character rules apply to scope and name alike.
  return !part.empty() && part.size() <= 214 && part.front() != '.' && part.front() != '_' &&
         std::all_of(part.begin(), part.end(), namePartChar);
}

// The last path element before `end`, and where it starts.
std::string_view lastElement(std::string_view path, size_t end, size_t& start) {
  // Searches back from end - 1, so a slash at end is skipped: in "/left-pad/-/..." with end 9 it
  // finds the slash at 0 and returns "left-pad", start 1.
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::string_view stripSuffix(std::string_view file) {
  for (std::string_view suffix : {".tgz", ".tar.gz"}) {
    // Strictly longer, so a bare ".tgz" is kept; the tail is lowered in ASCII only, so ".TGZ"
    // matches.
    if (file.size() > suffix.size()) {
      std::string tail(file.substr(file.size() - suffix.size()));
      std::transform(tail.begin(), tail.end(), tail.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      if (tail == suffix) return file.substr(0, file.size() - suffix.size());
    }
  }
  // With no known suffix the name stays whole, and a version read from it keeps its extension.
  return file;
}

}  // namespace

std::string PackageRef::String() const { return version.empty() ? name : name + "@" + version; }

std::optional<PackageRef> PackageFromTarballPath(std::string_view path) {
  const size_t dash = path.rfind("/-/");
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  size_t start = 0;
  const std::string_view base = lastElement(path, dash, start);
  if (base.empty()) return std::nullopt;
  PackageRef ref{std::string(base), ""};
  // A slash precedes the name with a character before it: "/@babel/core/-/..." has start 8, and
  // the element before is "@babel".
  if (start >= 2) {
    size_t scopeStart = 0;
    const std::string_view scope = lastElement(path, start - 1, scopeStart);
    if (scope.size() > 1 && scope.front() == '@') ref.name = std::string(scope) + "/" + ref.name;
  }
  const std::string_view file = stripSuffix(path.substr(dash + 3));
  // The file needs base, a dash and at least one more character, so "ms-.tgz" and
  // "other-2.1.3.tgz" leave the version empty.
  if (file.size() > base.size() + 1 && file.starts_with(base) && file[base.size()] == '-') {
    ref.version = std::string(file.substr(base.size() + 1));
  }
  return ref;
}

bool ValidPackageName(std::string_view name) {
  if (name.starts_with("@")) {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return validNamePart(name.substr(1, slash - 1)) && validNamePart(name.substr(slash + 1));
  }
  return validNamePart(name);
}

bool ValidExactVersion(std::string_view version) {
  // The leading digit rules out ranges such as "^1.0.0" and tags such as "latest".
  if (version.empty() || version.size() > 256 || version.front() < '0' || version.front() > '9') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
  });
}

}  // namespace quenlatch::policy
