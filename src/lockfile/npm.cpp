// package-lock.json and npm-shrinkwrap.json. Version 1 nests packages under
// "dependencies"; versions 2 and 3 list every installed path under
// "packages" (version 2 also keeps the old tree, which is then ignored).
#include <string>

#include "json/value.h"
#include "lockfile/lockfile.h"

namespace quenlatch::lockfile::detail {
namespace {

using json::Value;

const Value* member(const Value& v, std::string_view key) {
  if (v.kind != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const json::Member& m : v.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string text(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->kind == Value::Kind::kString ? m->text : std::string();
}

bool flag(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->kind == Value::Kind::kBool && m->boolean;
}

// The source and origin of a package whose version or resolved text
// names somewhere other than the registry.
void placeBySpec(Package& p, const std::string& specifier) {
  p.source = SourceOf(specifier);
  if (p.source != Source::kRegistry) {
    p.origin = specifier;
    p.version.clear();
    p.resolved.clear();
    p.integrity.clear();
  }
}

// Version 1: name → {version, resolved, integrity, dev, optional, bundled,
// dependencies}. A bundled package's parent is the nearest enclosing one.
void walkV1(const Value& deps, const std::string& parent, std::vector<Package>& out, int depth) {
  if (deps.kind != Value::Kind::kObject || depth > 256) return;
  for (const json::Member& m : deps.members) {
    const Value& e = m.value;
    Package p;
    p.name = m.key;
    p.version = text(e, "version");
    p.resolved = text(e, "resolved");
    p.integrity = text(e, "integrity");
    p.dev = flag(e, "dev");
    p.optional = flag(e, "optional");
    if (p.version.starts_with("npm:")) {
      auto [real, version] = SplitAt(std::string_view(p.version).substr(4));
      p.alias = p.name;
      p.name = real;
      p.version = version;
    } else {
      placeBySpec(p, p.version);
      if (p.source == Source::kRegistry && !p.resolved.empty()) placeBySpec(p, p.resolved);
    }
    if (flag(e, "bundled") && !parent.empty()) {
      p.source = Source::kBundled;
      p.origin = parent;
    }
    const std::string self = p.source == Source::kBundled ? parent : p.name;
    out.push_back(std::move(p));
    if (const Value* nested = member(e, "dependencies")) walkV1(*nested, self, out, depth + 1);
  }
}

// "node_modules/a/node_modules/@s/b" → "@s/b"; "" for a path outside
// node_modules (the root, a workspace).
std::string installedName(std::string_view path) {
  const size_t at = path.rfind("node_modules/");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(at + 13));
}

// The package whose tarball carries a bundled path: the nearest enclosing
// path that is not itself bundled.
std::string bundler(const Value& packages, std::string_view path) {
  std::string_view up = path;
  for (;;) {
    const size_t at = up.rfind("/node_modules/");
    if (at == std::string_view::npos) return "";
    up = up.substr(0, at);
    const Value* e = member(packages, up);
    if (e && !flag(*e, "inBundle")) {
      const std::string n = text(*e, "name");
      return n.empty() ? installedName(up) : n;
    }
  }
}

Status walkPackages(const Value& packages, std::vector<Package>& out) {
  if (packages.kind != Value::Kind::kObject) return Error("\"packages\" is not an object");
  for (const json::Member& m : packages.members) {
    const Value& e = m.value;
    if (m.key.empty() || e.kind != Value::Kind::kObject) continue;  // the project itself
    // A link stands for its target, which has an entry of its own.
    if (flag(e, "link")) continue;
    Package p;
    const std::string installed = installedName(m.key);
    const std::string declared = text(e, "name");
    p.name = declared.empty() ? installed : declared;
    if (!declared.empty() && !installed.empty() && declared != installed) p.alias = installed;
    p.version = text(e, "version");
    p.resolved = text(e, "resolved");
    p.integrity = text(e, "integrity");
    p.dev = flag(e, "dev");
    p.optional = flag(e, "optional") || flag(e, "devOptional");
    if (installed.empty()) {
      p.source = Source::kWorkspace;
      p.origin = m.key;
      if (p.name.empty()) p.name = m.key.substr(m.key.rfind('/') + 1);
    } else if (flag(e, "inBundle")) {
      p.source = Source::kBundled;
      p.origin = bundler(packages, m.key);
    } else if (!p.resolved.empty()) {
      placeBySpec(p, p.resolved);
    }
    out.push_back(std::move(p));
  }
  return Status::Ok();
}

}  // namespace

Result<std::vector<Package>> ParseNpm(std::string_view body) {
  Result<Value> doc = json::Parse(body);
  if (!doc) return doc.error();
  if (doc->kind != Value::Kind::kObject) return Error("not a JSON object");
  std::vector<Package> out;
  if (const Value* packages = member(*doc, "packages")) {
    if (Status s = walkPackages(*packages, out); !s.ok()) return s.error();
    return out;
  }
  if (const Value* deps = member(*doc, "dependencies")) walkV1(*deps, "", out, 0);
  return out;
}

}  // namespace quenlatch::lockfile::detail
