#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feed/index.h"
#include "policy/allow.h"
#include "store/store.h"
#include "trust/settings.h"

namespace quenlatch::proxy {

// The lists a fleet shares in its store (`quenlatch store push`), as one
// proxy judges with them at this moment.
struct SharedPolicy {
  // The configuration file's allow-list joined by the fleet's; null when
  // neither names anything.
  std::shared_ptr<const policy::AllowList> allow;
  // The fleet's known-malicious list; null when none is shared.
  std::shared_ptr<const feed::Index> feed;
  // The fleet's trust settings; all off when none are shared.
  trust::Settings trust;
};

// Reads the shared lists again at most once per interval, by one request
// while the others go on with what they have, so that one push reaches
// every replica within the interval. The known-malicious list is fetched
// only when its stamp changed. A store that cannot be read leaves the last
// lists read in force.
class SharedLists {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SharedLists(store::Store& store, std::shared_ptr<const policy::AllowList> local, std::chrono::seconds interval,
              Clock clock = std::chrono::steady_clock::now);

  SharedPolicy Current();
  // The fleet's trust settings as last read, without reading the store:
  // for deciding a request's route on the server's event loop.
  trust::Settings LastTrust();

 private:
  void refresh();
  void takeAllow(const std::optional<std::string>& text);
  void takeFeed(const std::optional<std::string>& stamp);
  void takeTrust(const std::optional<std::string>& text);

  store::Store& store_;
  const std::shared_ptr<const policy::AllowList> local_;
  const std::chrono::seconds interval_;
  const Clock now_;
  std::mutex mu_;
  SharedPolicy current_;
  std::optional<std::string> allowText_;  // the shared allow-list last read
  std::optional<std::string> feedStamp_;  // the stamp of the shared index last read
  std::optional<std::string> trustText_;  // the shared trust settings last read
  std::chrono::steady_clock::time_point nextAt_{};
  std::atomic<bool> refreshing_{false};
};

// The names the shared values are kept under. The index is written before
// its stamp, so a reader that sees a new stamp finds the new index.
inline constexpr const char* kSharedAllow = "allow";
inline constexpr const char* kSharedFeed = "feed";
inline constexpr const char* kSharedFeedStamp = "feed.stamp";
inline constexpr const char* kSharedTrust = "trust";

// Publishes the index: the index, then its stamp (its SHA-256).
Status ShareFeed(store::Store& store, const feed::Index& index);

}  // namespace quenlatch::proxy
