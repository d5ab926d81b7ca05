/*
 * Reads the package.json directly in a package directory and asks the index whether its declared
 * name and version are listed, returning that release with the advisory identifier on a hit.
 */
#include "feed/package_check.h"

#include "base/fs.h"
#include "base/path.h"
#include "json/decode.h"

namespace quenlatch::feed {

std::optional<Hit> CheckPackageDir(const std::string& dir, const Index& index) {
  Result<std::string> text = fs::ReadFile(path::Join(dir, "package.json"));
  if (!text) return std::nullopt;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || doc->kind != json::Value::Kind::kObject) return std::nullopt;
  policy::PackageRef ref;
  // Only string values count, and a repeated key keeps its last value; a missing version stays
  // empty and is still passed to Lookup.
  for (const json::Member& m : doc->members) {
    if (m.value.kind != json::Value::Kind::kString) continue;
    if (m.key == "name") ref.name = m.value.text;
    if (m.key == "version") ref.version = m.value.text;
  }
  if (ref.name.empty()) return std::nullopt;
  if (std::optional<std::string> id = index.Lookup(ref.name, ref.version)) return Hit{ref, *id};
  return std::nullopt;
}

}  // namespace quenlatch::feed
