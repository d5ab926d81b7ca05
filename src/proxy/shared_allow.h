#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "policy/allow.h"
#include "store/store.h"

namespace quenlatch::proxy {

// The allow-list the proxy judges with: the configuration file's, joined by
// the list a fleet shares in its store (`quenlatch store push`). The shared
// list is read again at most once per interval, by one request while the
// others go on with the list they have, so that one push reaches every
// replica within the interval. A store that cannot be read leaves the last
// list read in force.
class SharedAllow {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SharedAllow(store::Store& store, std::shared_ptr<const policy::AllowList> local, std::chrono::seconds interval,
              Clock clock = std::chrono::steady_clock::now);

  // Null when neither list names anything.
  std::shared_ptr<const policy::AllowList> Current();

 private:
  void refresh();

  store::Store& store_;
  const std::shared_ptr<const policy::AllowList> local_;
  const std::chrono::seconds interval_;
  const Clock now_;
  std::mutex mu_;
  std::shared_ptr<const policy::AllowList> current_;
  std::optional<std::string> text_;  // the shared list last read
  std::chrono::steady_clock::time_point nextAt_{};
  std::atomic<bool> refreshing_{false};
};

}  // namespace quenlatch::proxy
