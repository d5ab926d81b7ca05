/*
 * Parses allow-list entries into three sets: exact names, exact releases and whole scopes. It
 * answers whether a release matches any of them. LoadAllow reads and parses a file, DecodeAllow
 * finds its allow key, and DecodeAllowEntries feeds each text element to Add, collecting a problem
 * line for each refused one. EncodeAllowEntries writes the sorted array that DecodeAllowEntries
 * reads back.
 */
#include "policy/allow.h"

#include <algorithm>

#include "base/fs.h"
#include "json/decode.h"
#include "json/writer.h"
#include "policy/package.h"

namespace quenlatch::policy {
namespace {

// An entry as the user wrote it, as far as a message can show it.
std::string shown(const json::Value& v) {
  // Strings are quoted as JSON, numbers keep their source text, and any other kind shows as its
  // kind name, such as null.
  std::string out;
  switch (v.kind) {
    case json::Value::Kind::kString:
      json::AppendQuoted(out, v.text);
      return out;
    case json::Value::Kind::kNumber:
      return v.text;
    default:
      return std::string(json::KindName(v.kind));
  }
}

}  // namespace

std::optional<std::string> AllowList::Add(std::string_view entry) {
  if (entry.ends_with("/*")) {
    const std::string_view scope = entry.substr(0, entry.size() - 2);
    if (!scope.starts_with("@") || !ValidPackageName(std::string(scope) + "/x")) {
      return "a wildcard entry must be @scope/*";
    }
    scopes_.emplace(scope);
    return std::nullopt;
  }
  // The version separator is the last "@" that is not the scope's.
  const size_t at = entry.rfind('@');
  if (at != std::string_view::npos && at > 0) {
    const std::string_view name = entry.substr(0, at), version = entry.substr(at + 1);
    if (!ValidPackageName(name)) return "not a package name";
    if (!ValidExactVersion(version)) return "not an exact version";
    // The whole entry is the key, the same text Allows rebuilds from name and version.
    releases_.emplace(entry);
    return std::nullopt;
  }
  if (!ValidPackageName(entry)) return "not a package name";
  names_.emplace(entry);
  return std::nullopt;
}

bool AllowList::Allows(std::string_view name, std::string_view version) const {
  // Exact and case-sensitive; a whole-name entry matches any version, empty included.
  if (names_.contains(name)) return true;
  if (name.starts_with("@")) {
    if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
      // The scope is the text before the first slash, so "@corporate/tool" checks "@corporate" and
      // not "@corp".
      if (scopes_.contains(name.substr(0, slash))) return true;
    }
  }
  return !version.empty() && releases_.contains(std::string(name) + "@" + std::string(version));
}

void AllowList::Merge(const AllowList& other) {
  names_.insert(other.names_.begin(), other.names_.end());
  releases_.insert(other.releases_.begin(), other.releases_.end());
  scopes_.insert(other.scopes_.begin(), other.scopes_.end());
}

std::vector<std::string> AllowList::Entries() const {
  std::vector<std::string> out(names_.begin(), names_.end());
  out.insert(out.end(), releases_.begin(), releases_.end());
  for (const std::string& scope : scopes_) out.push_back(scope + "/*");
  std::sort(out.begin(), out.end());
  return out;
}

AllowConfig DecodeAllowEntries(const json::Value& list, std::string_view origin) {
  AllowConfig out;
  for (const json::Value& e : list.elements) {
    std::optional<std::string> why;
    if (e.kind != json::Value::Kind::kString) {
      why = "not a text";
    } else {
      why = out.list.Add(e.text);
    }
    if (why) out.problems.push_back(std::string(origin) + ": allow entry " + shown(e) + " ignored: " + *why);
  }
  return out;
}

std::string EncodeAllowEntries(const AllowList& list) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& e : list.Entries()) w.String(e);
  w.EndArray();
  return w.str();
}

AllowConfig DecodeAllow(const json::Value& doc) {
  AllowConfig out;
  if (doc.kind != json::Value::Kind::kObject) return out;
  const json::Value* allow = nullptr;
  // Matched as the other keys are: an exact key first, else by case folding.
  for (const json::Member& m : doc.members) {
    // No break: with duplicate exact keys the last one wins. The folded match runs only when no
    // exact key exists.
    if (m.key == "allow") allow = &m.value;
  }
  if (allow == nullptr) {
    for (const json::Member& m : doc.members) {
      if (json::KeyMatches(m.key, "allow")) allow = &m.value;
    }
  }
  // A document that is not an object, a missing key, or null all give an empty list with no
  // problems.
  if (allow == nullptr || allow->kind == json::Value::Kind::kNull) return out;
  if (allow->kind != json::Value::Kind::kArray) {
    out.problems.push_back("config: \"allow\" ignored: not a list of package names");
    return out;
  }
  return DecodeAllowEntries(*allow, "config");
}

AllowConfig LoadAllow(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  // Read and parse failures are not reported.
  if (!text) return {};
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return {};
  return DecodeAllow(*doc);
}

}  // namespace quenlatch::policy
