// yarn.lock as yarn 2 and later write it: YAML, one entry per resolution,
// keyed by the descriptors it satisfies, with a "resolution" of the form
// name@protocol:reference. Its checksum covers yarn's own re-packed
// archive, not the registry's tarball, so it cannot be checked here.
#include <string>

#include "lockfile/lockfile.h"
#include "lockfile/yaml.h"

namespace quenlatch::lockfile::detail {

Result<std::vector<Package>> ParseYarnBerry(std::string_view text) {
  Result<YamlNode> doc = ParseYaml(text);
  if (!doc) return doc.error();
  if (doc->kind != YamlNode::Kind::kMapping) return Error("not a YAML mapping");
  std::vector<Package> out;
  for (const auto& [key, entry] : doc->members) {
    if (key == "__metadata" || entry.kind != YamlNode::Kind::kMapping) continue;
    const std::string_view resolution = entry.Text("resolution");
    if (resolution.empty()) continue;
    auto [name, reference] = SplitAt(resolution);
    Package p;
    p.name = name;
    // The first descriptor names the alias, if any: "b@npm:a@^1".
    const std::string_view first = std::string_view(key).substr(0, key.find(','));
    const std::string_view installed = SplitAt(first).first;
    if (installed != name) p.alias = installed;
    p.optional = entry.Find("conditions") != nullptr;
    if (reference.starts_with("npm:")) {
      p.version = reference.substr(4);
    } else {
      p.source = SourceOf(reference);
      if (p.source == Source::kRegistry) {
        // A bare URL: a tarball somewhere, fetched as the lockfile says.
        p.version = entry.Text("version");
        p.resolved = reference;
      } else {
        p.origin = reference;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quenlatch::lockfile::detail
