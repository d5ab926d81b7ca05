/*
 * Implements the store on a Redis server through RedisPool, with every key under kPrefix and scan
 * lookups fronted by RecentVerdicts. CheckScan asks memory first, then GETs and decodes the cache
 * entry and remembers hits. KeepScan pipelines the cache entry (when caching is on), the report
 * and the findings in one Run and maps the replies back by position. Loads check the id, read
 * through get and decode JSON; shared values are plain SETs, optionally with a millisecond expiry.
 */
#include "store/redis_store.h"

#include <algorithm>

#include "json/value.h"
#include "report/store.h"

namespace quenlatch::store {
namespace {

constexpr const char* kPrefix = "quenlatch:";

// Only an error reply is a failure; status, nil and other replies count as success.
Status replyStatus(const RedisReply& r) {
  if (r.kind == RedisReply::Kind::kError) return Error("redis: " + r.text);
  return Status::Ok();
}

}  // namespace

RedisStore::RedisStore(RedisAddress addr, std::chrono::milliseconds timeout, int64_t cacheTTL,
                       cache::Clock clock, int64_t recentSeconds)
    : pool_(std::move(addr), timeout),
      ttl_(cacheTTL),
      now_(std::move(clock)),
      recent_(recentSeconds > 0 ? 4096 : 0, recentSeconds) {}

std::string RedisStore::ScanKeyName(const ScanKey& key) {
  // The profile segment appears only when set: profile "ci" and digest "ab" give
  // "quenlatch:scan:ci:ab", no profile gives "quenlatch:scan:ab".
  const std::string profile = key.profile.empty() ? "" : key.profile + ":";
  return std::string(kPrefix) + "scan:" + profile + key.digest;
}

std::string RedisStore::ReportKeyName(const std::string& id) { return std::string(kPrefix) + "report:" + id; }

std::string RedisStore::FindingsKeyName(const std::string& id) { return std::string(kPrefix) + "findings:" + id; }

std::string RedisStore::SharedKeyName(const std::string& name) { return std::string(kPrefix) + name; }

std::shared_ptr<const report::Report> RedisStore::CheckScan(const ScanKey& key) {
  // A zero or negative TTL turns scan caching off, with no memory or server lookup.
  if (ttl_ <= 0) return nullptr;
  const std::string name = ScanKeyName(key);
  const int64_t now = now_();
  if (auto r = recent_.Find(name, now)) return r;
  Result<std::vector<RedisReply>> replies = pool_.Run({{"GET", name}});
  // An unreachable server, a nil or an error reply all count as a miss, so an outage only means
  // scanning again.
  if (!replies || replies->front().kind != RedisReply::Kind::kString) return nullptr;
  std::optional<cache::Entry> e = cache::DecodeEntry(replies->front().text);
  // Anything but a whole, fresh entry for this very tarball is a miss; the
  // server's expiry removes what is stale.
  if (!e || e->hash != key.digest || cache::Expired(ttl_, e->timestamp, now)) return nullptr;
  // Remembered in memory only until the entry's own staleness second.
  recent_.Remember(name, e->report, staleFrom(e->timestamp), now);
  return e->report;
}

RedisCommand RedisStore::setScan(const ScanKey& key, const report::Report& r, int64_t now) const {
  // ttl_ is treated as nanoseconds: 3600 s (3.6e12 ns) gives PX 3600000; anything under 1 ms
  // becomes 1 ms.
  const int64_t millis = std::max<int64_t>(1, ttl_ / 1000000);
  return {"SET", ScanKeyName(key), cache::EncodeEntry(key.digest, r, now), "PX", std::to_string(millis)};
}

Kept RedisStore::KeepScan(const ScanKey& key, const report::Report& r, const report::Findings& f) {
  // One round trip for all three values.
  std::vector<RedisCommand> commands;
  const int64_t now = now_();
  // Without caching only two commands go out; the report and findings replies are read from the
  // end (n-2, n-1) so their positions hold either way.
  if (ttl_ > 0) commands.push_back(setScan(key, r, now));
  commands.push_back({"SET", ReportKeyName(r.id), report::JSON(r)});
  commands.push_back({"SET", FindingsKeyName(r.id), report::FindingsJSON(r.id, f)});
  Result<std::vector<RedisReply>> replies = pool_.Run(commands);
  Kept k;
  if (!replies) {
    // A failed Run sets the same error on every value that was sent; k.cache keeps its default
    // when caching is off.
    if (ttl_ > 0) k.cache = replies.error();
    k.report = replies.error();
    k.findings = replies.error();
    return k;
  }
  const size_t n = replies->size();
  if (ttl_ > 0) {
    k.cache = replyStatus(replies->front());
    // A copy of r is remembered, valid until the entry's staleness second, so later hits do not
    // depend on the caller's object.
    if (k.cache.ok()) recent_.Remember(ScanKeyName(key), std::make_shared<report::Report>(r), staleFrom(now), now);
  }
  k.report = replyStatus((*replies)[n - 2]);
  k.findings = replyStatus((*replies)[n - 1]);
  return k;
}

Status RedisStore::SaveReport(const report::Report& r) {
  Result<std::vector<RedisReply>> replies = pool_.Run({{"SET", ReportKeyName(r.id), report::JSON(r)}});
  if (!replies) return Error::Wrap("save", replies.error());
  if (Status err = replyStatus(replies->front()); !err.ok()) return Error::Wrap("save", err.error());
  return Status::Ok();
}

// An error reply becomes an error, while a nil or any other non-string reply becomes not-found
// with the no_such_file_or_directory code.
Result<std::string> RedisStore::get(const std::string& key, const std::string& what, const std::string& id) {
  Result<std::vector<RedisReply>> replies = pool_.Run({{"GET", key}});
  if (!replies) return replies.error();
  const RedisReply& reply = replies->front();
  if (Status err = replyStatus(reply); !err.ok()) return err.error();
  if (reply.kind != RedisReply::Kind::kString) {
    return Error(what + " " + id + " not found", std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return reply.text;
}

Result<report::Report> RedisStore::LoadReport(const std::string& id) {
  // A malformed id is rejected before any round trip.
  if (!report::ValidID(id)) return Error::Wrap("load", Error("invalid report id " + id));
  Result<std::string> text = get(ReportKeyName(id), "report", id);
  if (!text) return Error::Wrap("load", text.error());
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return Error::Wrap("load", doc.error());
  report::Report r;
  if (Status err = report::Decode(*doc, r); !err.ok()) return Error::Wrap("load", err.error());
  return r;
}

Status RedisStore::SaveFindings(const std::string& id, const report::Findings& f) {
  if (!report::ValidID(id)) return Error::Wrap("save findings", Error("invalid report id " + id));
  Result<std::vector<RedisReply>> replies = pool_.Run({{"SET", FindingsKeyName(id), report::FindingsJSON(id, f)}});
  if (!replies) return Error::Wrap("save findings", replies.error());
  if (Status err = replyStatus(replies->front()); !err.ok()) return Error::Wrap("save findings", err.error());
  return Status::Ok();
}

Result<report::Findings> RedisStore::LoadFindings(const std::string& id) {
  if (!report::ValidID(id)) return Error::Wrap("load findings", Error("invalid report id " + id));
  Result<std::string> text = get(FindingsKeyName(id), "findings of", id);
  if (!text) return Error::Wrap("load findings", text.error());
  Result<report::Findings> f = report::ParseFindings(*text);
  if (!f) return Error::Wrap("load findings", f.error());
  return f;
}

Result<std::optional<std::string>> RedisStore::LoadShared(const std::string& name) {
  Result<std::vector<RedisReply>> replies = pool_.Run({{"GET", SharedKeyName(name)}});
  if (!replies) return Error::Wrap("load " + name, replies.error());
  const RedisReply& reply = replies->front();
  if (Status err = replyStatus(reply); !err.ok()) return Error::Wrap("load " + name, err.error());
  // A missing shared value is an empty optional rather than an error.
  if (reply.kind != RedisReply::Kind::kString) return std::optional<std::string>();
  return std::optional<std::string>(reply.text);
}

Status RedisStore::SaveShared(const std::string& name, const std::string& text) {
  Result<std::vector<RedisReply>> replies = pool_.Run({{"SET", SharedKeyName(name), text}});
  if (!replies) return Error::Wrap("share " + name, replies.error());
  if (Status err = replyStatus(replies->front()); !err.ok()) return Error::Wrap("share " + name, err.error());
  return Status::Ok();
}

Status RedisStore::SaveSharedFor(const std::string& name, const std::string& text, std::chrono::milliseconds ttl) {
  // Zero or negative durations become 1 ms, so the SET always carries a positive expiry.
  const std::string millis = std::to_string(std::max<int64_t>(1, ttl.count()));
  Result<std::vector<RedisReply>> replies = pool_.Run({{"SET", SharedKeyName(name), text, "PX", millis}});
  if (!replies) return Error::Wrap("share " + name, replies.error());
  if (Status err = replyStatus(replies->front()); !err.ok()) return Error::Wrap("share " + name, err.error());
  return Status::Ok();
}

std::string RedisStore::State() {
  Result<std::vector<RedisReply>> replies = pool_.Run({{"PING"}});
  // Only a status reply (the server's PONG) counts as up; an unreachable pool, an error or any
  // other reply reads as "down".
  return replies && replies->front().kind == RedisReply::Kind::kStatus ? "up" : "down";
}

}  // namespace quenlatch::store
