/*
 * Reads one top-level key of the configuration file without touching the others. Both loaders
 * treat an unreadable file, JSON that does not parse, or a document that is not an object as the
 * key being absent, and return the type's zero value. They report an error only when DecodeObject
 * rejects the key's value, and that error is wrapped with the file's path.
 */
#include "config/store_setting.h"

#include "base/fs.h"
#include "json/decode.h"

namespace quenlatch::config {

Result<std::string> LoadTopString(const std::string& path, const std::string& key) {
  Result<std::string> text = fs::ReadFile(path);
  // Any read failure, including a missing file, reads as an unset key rather than an error.
  if (!text) return std::string();
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || (doc->kind != json::Value::Kind::kObject)) return std::string();
  std::string value;
  Status err = json::DecodeObject(
      *doc, "config", {key}, [&](size_t, const json::Value& v) { return json::DecodeString(v, key, value); });
  // The path is added, so the message names which file holds the bad value.
  if (!err.ok()) return Error::Wrap(path, err.error());
  return value;
}

Result<bool> LoadTopBool(const std::string& path, const std::string& key) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return false;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || (doc->kind != json::Value::Kind::kObject)) return false;
  bool value = false;
  Status err = json::DecodeObject(
      *doc, "config", {key}, [&](size_t, const json::Value& v) { return json::DecodeBool(v, key, value); });
  if (!err.ok()) return Error::Wrap(path, err.error());
  return value;
}

Result<std::string> LoadStoreSetting(const std::string& path) { return LoadTopString(path, "store"); }

}  // namespace quenlatch::config
