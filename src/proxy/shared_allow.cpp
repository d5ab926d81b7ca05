/*
 * Keeps the allow-list in force as the local list merged with the store's shared "allow" value,
 * re-read at most once per interval. Current checks under the mutex whether a read is due and lets
 * one caller at a time run refresh through the atomic flag. refresh reads the store without
 * holding the mutex, then swaps in the rebuilt list.
 */
#include "proxy/shared_allow.h"

#include "base/log.h"
#include "json/value.h"

namespace quenlatch::proxy {

SharedAllow::SharedAllow(store::Store& store, std::shared_ptr<const policy::AllowList> local,
                         std::chrono::seconds interval, Clock clock)
    : store_(store), local_(std::move(local)), interval_(interval), now_(std::move(clock)), current_(local_) {}

std::shared_ptr<const policy::AllowList> SharedAllow::Current() {
  bool due;
  {
    std::lock_guard lock(mu_);
    due = now_() >= nextAt_;
  }
  // Only the caller that flips the flag refreshes; the others return the list in force without
  // waiting.
  if (due && !refreshing_.exchange(true)) {
    refresh();
    refreshing_ = false;
  }
  std::lock_guard lock(mu_);
  return current_;
}

void SharedAllow::refresh() {
  Result<std::optional<std::string>> text = store_.LoadShared("allow");
  std::lock_guard lock(mu_);
  // Set before any check, so a failed read is retried only after another interval, not on every
  // call.
  nextAt_ = now_() + interval_;
  // Unreadable: the outage is the store's to log; the last list stands.
  if (!text || *text == text_) return;
  text_ = *text;
  auto merged = std::make_shared<policy::AllowList>();
  if (local_) merged->Merge(*local_);
  if (text_) {
    Result<json::Value> doc = json::Parse(*text_);
    if (!doc || doc->kind != json::Value::Kind::kArray) {
      log::Line("store: shared allow-list ignored: not a list of package names");
    } else {
      policy::AllowConfig shared = policy::DecodeAllowEntries(*doc, "store");
      for (const std::string& problem : shared.problems) log::Line(problem);
      merged->Merge(shared.list);
    }
  }
  current_ = merged->empty() ? nullptr : std::shared_ptr<const policy::AllowList>(std::move(merged));
}

}  // namespace quenlatch::proxy
