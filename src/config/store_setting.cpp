#include "config/store_setting.h"

#include "base/fs.h"
#include "json/decode.h"

namespace quenlatch::config {

Result<std::string> LoadStoreSetting(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return std::string();
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || (doc->kind != json::Value::Kind::kObject)) return std::string();
  std::string url;
  Status err = json::DecodeObject(*doc, "config", {"store"}, [&](size_t, const json::Value& v) {
    return json::DecodeString(v, "store", url);
  });
  if (err) return Error::Wrap(path, *err);
  return url;
}

}  // namespace quenlatch::config
