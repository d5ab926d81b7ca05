#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/package.h"

// Which release an answer judged by its bytes is, and whether that name may
// earn an exemption.
namespace quenlatch::proxy {

// The release a request path names when it has the registry's own shape,
// ".../name/-/name-1.2.3.tgz" or ".../@scope/name/-/name-1.2.3.tgz": a valid
// name, an exact version, and nothing after the suffix. Only such a name is
// the registry's word; any other path names nothing.
std::optional<policy::PackageRef> RegistryPackage(std::string_view path);

// What a request path says of the package it fetches, read once a request.
struct RequestedPackage {
  // "name" or "@scope/name", from the path's first segments: the log line's.
  std::string label;
  // The release for the policy: the path's own when it names one, else the
  // label without a version.
  policy::PackageRef release;
  // Set only when the path has the registry's own shape (RegistryPackage).
  std::optional<policy::PackageRef> registry;
};
RequestedPackage ReadRequestPath(const std::string& path);

// The name and version the package.json at the archive's package root
// states (the last one, as unpacking leaves it), for a gzip or plain tar
// archive; nothing when there is none or it does not read. This is the
// publisher's claim, never grounds for an exemption.
std::optional<policy::PackageRef> ManifestPackage(std::string_view archive);

// A plain tar archive put into a gzip stream as it is (stored, not
// compressed), for the unpacker, which reads gzip streams.
std::string StoredGzip(std::string_view data);

}  // namespace quenlatch::proxy
