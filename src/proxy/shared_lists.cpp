/*
 * Holds the policy one proxy judges with: the local allow-list joined by the fleet's, the shared
 * known-malicious index and the shared trust settings. Current checks under the mutex whether a
 * read is due and lets one caller at a time run refresh through the atomic flag. refresh reads the
 * three values without the lock and hands each readable one to its take method, which rebuilds
 * only when the text differs from the last read. ShareFeed is the writing side for the index.
 */
#include "proxy/shared_lists.h"

#include "base/log.h"
#include "cache/cache.h"
#include "json/value.h"

namespace quenlatch::proxy {

SharedLists::SharedLists(store::Store& store, std::shared_ptr<const policy::AllowList> local,
                         std::chrono::seconds interval, Clock clock)
    : store_(store), local_(std::move(local)), interval_(interval), now_(std::move(clock)) {
  // Until the first refresh the local list stands alone, with no index and default trust settings.
  current_.allow = local_;
}

SharedPolicy SharedLists::Current() {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = now_() >= nextAt_;
  }
  // Only the caller that flips the flag refreshes; the others return the policy in force at once.
  if (due && !refreshing_.exchange(true)) {
    refresh();
    refreshing_ = false;
  }
  std::lock_guard lock(mu_);
  return current_;
}

trust::Settings SharedLists::LastTrust() {
  std::lock_guard lock(mu_);
  return current_.trust;
}

void SharedLists::refresh() {
  // Unreadable values leave what was read before; the outage is the
  // store's to log.
  Result<std::optional<std::string>> allow = store_.LoadShared(kSharedAllow);
  // The stamp is read before takeFeed reads the index, the reverse of ShareFeed's write order, so
  // a new stamp comes with at least that new index.
  Result<std::optional<std::string>> stamp = store_.LoadShared(kSharedFeedStamp);
  Result<std::optional<std::string>> trust = store_.LoadShared(kSharedTrust);
  if (allow) takeAllow(*allow);
  if (stamp) takeFeed(*stamp);
  if (trust) takeTrust(*trust);
  std::lock_guard lock(mu_);
  // Set even when reads failed, so a store outage is retried once per interval rather than on
  // every request.
  nextAt_ = now_() + interval_;
}

void SharedLists::takeAllow(const std::optional<std::string>& text) {
  {
    std::lock_guard lock(mu_);
    if (text == allowText_) return;
  }
  auto merged = std::make_shared<policy::AllowList>();
  if (local_) merged->Merge(*local_);
  if (text) {
    Result<json::Value> doc = json::Parse(*text);
    if (!doc || doc->kind != json::Value::Kind::kArray) {
      log::Line("store: shared allow-list ignored: not a list of package names");
    } else {
      policy::AllowConfig shared = policy::DecodeAllowEntries(*doc, "store");
      for (const std::string& problem : shared.problems) log::Line(problem);
      merged->Merge(shared.list);
    }
  }
  std::lock_guard lock(mu_);
  allowText_ = text;
  current_.allow = merged->empty() ? nullptr : std::shared_ptr<const policy::AllowList>(std::move(merged));
}

void SharedLists::takeFeed(const std::optional<std::string>& stamp) {
  {
    std::lock_guard lock(mu_);
    if (stamp == feedStamp_) return;
  }
  std::shared_ptr<const feed::Index> index;
  if (stamp) {
    Result<std::optional<std::string>> text = store_.LoadShared(kSharedFeed);
    if (!text) return;  // tried again at the next interval
    if (*text) {
      Result<feed::Index> parsed = feed::Index::Parse(**text);
      // An index that fails to parse is recorded under its stamp as none, so it is not fetched
      // again until the stamp changes.
      if (!parsed) {
        log::Line("store: shared known-malicious list ignored: " + parsed.error().message());
      } else {
        index = std::make_shared<const feed::Index>(std::move(*parsed));
      }
    }
  }
  std::lock_guard lock(mu_);
  feedStamp_ = stamp;
  current_.feed = std::move(index);
}

void SharedLists::takeTrust(const std::optional<std::string>& text) {
  {
    std::lock_guard lock(mu_);
    if (text == trustText_) return;
  }
  trust::Settings settings;
  if (text) {
    Result<json::Value> doc = json::Parse(*text);
    // Text that is not JSON still replaces the settings read before with the defaults, and it is
    // recorded as read.
    if (!doc) {
      log::Line("store: shared trust settings ignored: " + doc.error().message());
    } else {
      trust::SettingsConfig shared = trust::DecodeSettings(*doc);
      for (const std::string& problem : shared.problems) log::Line("store: " + problem);
      settings = shared.settings;
    }
  }
  std::lock_guard lock(mu_);
  trustText_ = text;
  current_.trust = settings;
}

Status ShareFeed(store::Store& store, const feed::Index& index) {
  const std::string text = index.Serialize();
  // If the index cannot be saved, no stamp is written, so readers keep the index they have.
  if (Status err = store.SaveShared(kSharedFeed, text); !err.ok()) return err;
  return store.SaveShared(kSharedFeedStamp, cache::Hash(text));
}

}  // namespace quenlatch::proxy
