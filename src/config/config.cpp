/*
 * Loads the proxy commands' config.json into a FileConfig. Load reads the file and parses the
 * JSON. decode then walks the top-level object with json::DecodeObject, which hands each known
 * key's index to a callback that calls the matching typed decoder; proxy and cache recurse the
 * same way. Any read, parse or decode error is returned as it is, and no partial FileConfig
 * escapes. The profile key is read afterwards in a separate, tolerant pass.
 */
#include "config/config.h"

#include "base/defaults.h"
#include "base/fs.h"
#include "config/duration.h"
#include "json/decode.h"

namespace quenlatch::config {
namespace {

Status decodeProxy(const json::Value& v, FileConfig::Proxy& p) {
  // Field indices follow the key list: 0 is port and anything else is upstream, so reordering the
  // list means changing the lambda too.
  return json::DecodeObject(v, "proxy", {"port", "upstream"}, [&](size_t field, const json::Value& m) {
    return field == 0 ? json::DecodeInt(m, "port", p.port) : json::DecodeString(m, "upstream", p.upstream);
  });
}

Status decodeCache(const json::Value& v, FileConfig::Cache& c) {
  return json::DecodeObject(v, "cache", {"enabled", "ttl"}, [&](size_t field, const json::Value& m) {
    return field == 0 ? json::DecodeBool(m, "enabled", c.enabled) : json::DecodeString(m, "ttl", c.ttl);
  });
}

Status decode(const json::Value& v, FileConfig& c) {
  return json::DecodeObject(v, "config", {"threshold", "workers", "rules", "proxy", "cache"},
                            [&](size_t field, const json::Value& m) -> Status {
                              switch (field) {
                                case 0:
                                  return json::DecodeInt(m, "threshold", c.threshold);
                                case 1:
                                  return json::DecodeInt(m, "workers", c.workers);
                                case 2:
                                  return json::DecodeIntMap(m, "rules", c.rules);
                                case 3:
                                  return decodeProxy(m, c.proxy);
                                // default serves index 4, cache; a key appended to the list needs
                                // its own case before default.
                                default:
                                  return decodeCache(m, c.cache);
                              }
                            });
}

// A top-level "profile" string; any other value leaves it unset.
void decodeProfile(const json::Value& v, FileConfig& c) {
  // A document that is not an object, such as a null one, which Load accepts, leaves profile
  // empty.
  if (v.kind != json::Value::Kind::kObject) return;
  for (const json::Member& m : v.members) {
    // When several members match, the last one decides, and a non-string value resets profile to
    // "".
    if (json::KeyMatches(m.key, "profile"))
      c.profile = m.value.kind == json::Value::Kind::kString ? m.value.text : "";
  }
}

}  // namespace

// Order matters. An empty ttl gives defaults::kCacheTTL before enabled is checked, so a disabled
// cache without a ttl still gets the default. A ttl that does not parse gives 0, and a negative
// ttl passes through, so "-1h" gives -kHour.
int64_t FileConfig::CacheTTL() const {
  if (cache.ttl.empty()) return defaults::kCacheTTL;
  if (!cache.enabled) return 0;
  return ParseDuration(cache.ttl).value_or(0);
}

Result<FileConfig> Load(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return text.error();
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return doc.error();
  FileConfig c;
  if (auto err = decode(*doc, c); !err.ok()) return err.error();
  // Runs only after decode has succeeded, so a profile can neither rescue nor break the other
  // keys.
  decodeProfile(*doc, c);
  return c;
}

}  // namespace quenlatch::config
