/*
 * Names the release behind a tarball request, from its path and from its bytes. Paths give a log
 * label, a policy release and, only in the registry's exact shape, a registry release. An archive,
 * gzip or plain tar, is walked for the last package.json at its root, and that file's name and
 * version are parsed as the publisher's claim.
 */
#include "proxy/identity.h"

#include <zlib.h>

#include <memory>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/io.h"
#include "json/value.h"
#include "proxy/tarball.h"

namespace quenlatch::proxy {
namespace {

// A manifest larger than this is not read.
constexpr int64_t kMaxManifest = 1 << 20;

// Whether an entry name is package.json one level down, where unpacking
// with the first component stripped puts it at the package root.
bool isRootManifest(std::string_view name) {
  // Empty and "." components are dropped, so "package/package.json" and "./package//package.json"
  // both give two parts and match, while "a/b/package.json" gives three and does not.
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts.size() == 2 && parts[1] == "package.json";
}

std::string member(const json::Value& v, std::string_view key) {
  std::string out;
  for (const json::Member& m : v.members) {
    // The last member with the key wins. A non-string value gives an empty string, as an absent
    // key does.
    if (m.key == key) out = m.value.kind == json::Value::Kind::kString ? m.value.text : "";
  }
  return out;
}

}  // namespace

std::optional<policy::PackageRef> RegistryPackage(std::string_view path) {
  if (!IsTarballURL(std::string(path))) return std::nullopt;
  std::optional<policy::PackageRef> ref = policy::PackageFromTarballPath(path);
  if (!ref || !policy::ValidPackageName(ref->name) || !policy::ValidExactVersion(ref->version)) return std::nullopt;
  return ref;
}

RequestedPackage ReadRequestPath(const std::string& path) {
  RequestedPackage out;
  out.label = PackageNameFromURL(path);
  std::optional<policy::PackageRef> ref = policy::PackageFromTarballPath(path);
  out.release = ref ? *ref : policy::PackageRef{out.label, ""};
  out.registry = RegistryPackage(path);
  return out;
}

std::optional<policy::PackageRef> ManifestPackage(std::string_view archive) {
  io::MemoryReader raw(archive);
  std::unique_ptr<archive::GzipReader> gz;
  io::Reader* in = &raw;
  // Anything that does not start with the gzip magic bytes is read as a plain tar.
  if (archive.size() >= 2 && static_cast<unsigned char>(archive[0]) == 0x1f &&
      static_cast<unsigned char>(archive[1]) == 0x8b) {
    Result<std::unique_ptr<archive::GzipReader>> opened = archive::GzipReader::Open(raw);
    if (!opened) return std::nullopt;
    gz = std::move(*opened);
    in = gz.get();
  }
  archive::TarReader tar(*in);
  std::optional<std::string> manifest;
  for (;;) {
    Result<std::optional<archive::TarHeader>> h = tar.Next();
    // A header error ends the walk just as the archive's end does; a manifest already read still
    // counts.
    if (!h || !h->has_value()) break;
    // Only regular files at the root, of at most 1 MiB, are read; a later match replaces an
    // earlier one.
    if ((*h)->type != '0' || !isRootManifest((*h)->name) || (*h)->size > kMaxManifest) continue;
    std::string text;
    char buf[16 * 1024];
    for (;;) {
      Result<size_t> n = tar.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    manifest = std::move(text);
  }
  if (!manifest) return std::nullopt;
  Result<json::Value> doc = json::Parse(*manifest);
  if (!doc || doc->kind != json::Value::Kind::kObject) return std::nullopt;
  policy::PackageRef ref{member(*doc, "name"), member(*doc, "version")};
  // A missing version is allowed, but a missing or non-string name is not.
  if (ref.name.empty()) return std::nullopt;
  return ref;
}

std::string StoredGzip(std::string_view data) {
  z_stream z{};
  // Level 0 stores the data and 16 + MAX_WBITS adds gzip framing. deflateBound sizes the buffer so
  // that one Z_FINISH call completes, and total_out then trims it.
  deflateInit2(&z, Z_NO_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quenlatch::proxy
