/*
 * Keeps scan reports on disk as one JSON file per digest, "<digest>.json" under the cache
 * directory. Store encodes a report with the clock's current second. Check decodes the file and
 * deletes it once Expired finds its age beyond the lifetime, and Prune applies the same test to
 * every decodable file. New creates the directory and prunes once. Check, Store and Prune do
 * nothing when the lifetime is zero or below.
 */
#include "cache/cache.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "json/decode.h"
#include "json/writer.h"
#include "report/store.h"

namespace quenlatch::cache {
namespace {

Status decodeEntry(const json::Value& v, Entry& e) {
  // Field indexes follow the name list: 0 is hash, 1 report, 2 timestamp. A null report clears any
  // report already held; otherwise one is made on demand and decoded into.
  return json::DecodeObject(v, "entry", {"hash", "report", "timestamp"},
                            [&](size_t field, const json::Value& m) {
                              switch (field) {
                                case 0:
                                  return json::DecodeString(m, "hash", e.hash);
                                case 1:
                                  if (m.kind == json::Value::Kind::kNull) {
                                    e.report.reset();
                                    return Status::Ok();
                                  }
                                  if (!e.report) e.report = std::make_shared<report::Report>();
                                  return report::Decode(m, *e.report);
                                default:
                                  return json::DecodeInt(m, "timestamp", e.timestamp);
                              }
                            });
}

// An unreadable file and one that does not decode both come back as nothing, which callers treat
// as a miss.
std::optional<Entry> readEntry(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return std::nullopt;
  return DecodeEntry(*text);
}

}  // namespace

std::optional<Entry> DecodeEntry(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return std::nullopt;
  Entry e;
  if (!decodeEntry(*doc, e).ok()) return std::nullopt;
  return e;
}

std::string EncodeEntry(const std::string& digest, const report::Report& r, int64_t timestamp) {
  // The indented layout and the key order hash, report, timestamp make the exact file text the
  // tests compare against.
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  w.Key("hash");
  w.String(digest);
  w.Key("report");
  report::Write(w, r);
  w.Key("timestamp");
  w.Int(timestamp);
  w.EndObject();
  return w.take();
}

int64_t WallClock() { return static_cast<int64_t>(std::time(nullptr)); }

// The lifetime counts in whole seconds, truncated: 1.9 s lives 1 s, 500 ms
// lives 0 s (fresh only within the second it was stored). An entry exactly
// the lifetime old is still fresh.
bool Expired(int64_t ttlNanos, int64_t timestamp, int64_t now) {
  // Whole seconds and the nanosecond remainder are converted apart, then the sum is truncated:
  // 1900000000 ns is 1 + 0.9, kept as 1, and 500000000 ns gives 0.
  const double seconds =
      static_cast<double>(ttlNanos / 1000000000) + static_cast<double>(ttlNanos % 1000000000) / 1e9;
  const int64_t lifetime = static_cast<int64_t>(seconds);
  // A negative age, from a clock that went back, is not above a lifetime of zero or more, so the
  // entry stays fresh.
  const int64_t age = now - timestamp;
  return age > lifetime;
}

bool Cache::expired(int64_t timestamp) const { return Expired(ttl_, timestamp, now_()); }

std::shared_ptr<const report::Report> Cache::Check(const std::string& digest) const {
  if (!enabled()) return nullptr;
  const std::string path = pathOf(digest);
  std::optional<Entry> e = readEntry(path);
  if (!e) return nullptr;
  // A failed unlink is ignored; the caller sees a miss either way.
  if (expired(e->timestamp)) {
    ::unlink(path.c_str());
    return nullptr;
  }
  // Null for an entry stored without a report, which reads as a miss.
  return e->report;
}

Status Cache::Store(const std::string& digest, const report::Report& r) const {
  if (!enabled()) return Status::Ok();
  // Only the directory error is labelled "cache"; ReplaceFile's error passes through as it is.
  if (auto err = fs::MkdirAll(dir_, 0755); !err.ok()) return Error::Wrap("cache", err.error());
  // Two downloads of one tarball may store at once: replace the file whole
  // so that the survivor is one complete entry.
  return fs::ReplaceFile(pathOf(digest), EncodeEntry(digest, r, now_()), 0644);
}

void Cache::Prune() const {
  if (!enabled()) return;
  DIR* dir = ::opendir(dir_.c_str());
  // A missing or unreadable directory leaves nothing to prune and is not an error.
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(dir)) names.emplace_back(d->d_name);
  ::closedir(dir);
  // All names are collected and the directory closed before any unlink, so no removal runs while
  // readdir walks it. Sorting fixes the order of the work.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The match is case-sensitive: "upper.JSON" is skipped, as are "." and "..".
    if (path::Ext(name) != ".json") continue;
    const std::string path = dir_ + "/" + name;
    struct stat st {};
    // stat follows links; directories and anything stat cannot reach are left alone.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::optional<Entry> e = readEntry(path);
    // Files that fail to decode are kept, just as Check keeps them.
    if (e && expired(e->timestamp)) ::unlink(path.c_str());
  }
}

std::shared_ptr<const Cache> New(const std::string& dir, int64_t ttlNanos, Clock clock) {
  auto c = std::make_shared<const Cache>(dir, ttlNanos, std::move(clock));
  (void)fs::MkdirAll(dir, 0755);
  // Prune returns at once when the cache is off, so only the directory is made.
  c->Prune();
  return c;
}

std::string Hash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, so the result is 64 hex characters, high nibble first.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace quenlatch::cache
