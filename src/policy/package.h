#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlatch::policy {

// One release of a package. The version is empty when it is not known.
struct PackageRef {
  std::string name;
  std::string version;

  // "name@version", or the name alone without a version.
  std::string String() const;
  bool operator==(const PackageRef&) const = default;
};

// The release a registry tarball path downloads: ".../name/-/name-1.2.3.tgz"
// or ".../@scope/name/-/name-1.2.3.tgz" (any path prefix before the name).
// Nothing when the path has no "/-/" part; the version is left empty when
// the file name does not repeat the package name.
std::optional<PackageRef> PackageFromTarballPath(std::string_view path);

// Whether the text is a usable package name: "name" or "@scope/name", each
// part non-empty, of URL-safe characters, not starting with "." or "_".
bool ValidPackageName(std::string_view name);

// Whether the text can be an exact version: digits, letters and ".+-" only,
// starting with a digit.
bool ValidExactVersion(std::string_view version);

}  // namespace quenlatch::policy
