/*
 * Builds a cached reader of when the known-malicious list was made, preferring the list the fleet
 * shares in the store and falling back to this machine's index file. The returned closure owns a
 * State behind a mutex, so every copy of it shares one cache and calls from several threads are
 * serialized. Between rechecks it returns the last value. The store is captured by reference and
 * must outlive the closure.
 */
#include "dashboard/feed_age.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feed/index.h"

namespace quenlatch::dashboard {
namespace {

constexpr std::chrono::seconds kRecheck{30};

int64_t fromFile() {
  std::ifstream in(feed::IndexPath());
  // Only the first 256 bytes are read; a file that cannot be opened leaves gcount at 0, so the
  // text is empty and the result is 0.
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return UpdatedOfIndex(head);
}

}  // namespace

int64_t UpdatedOfIndex(std::string_view text) {
  // Only the header matters: a few short lines before the records.
  for (int line = 0; line < 4 && !text.empty(); ++line) {
    const size_t nl = text.find('\n');
    const std::string_view l = text.substr(0, nl);
    // strtoll has no end check: "updated 17x" gives 17, and "updated x" gives 0.
    if (l.substr(0, 8) == "updated ") return std::strtoll(std::string(l.substr(8)).c_str(), nullptr, 10);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}

std::function<int64_t()> FeedUpdatedFrom(store::Store& st) {
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point next{};
    std::optional<std::string> stamp;
    int64_t shared = 0;
    int64_t value = 0;
  };
  auto state = std::make_shared<State>();
  return [&st, state]() -> int64_t {
    std::lock_guard lock(state->mu);
    const auto now = std::chrono::steady_clock::now();
    if (now < state->next) return state->value;
    state->next = now + kRecheck;
    // The stamp changes with every push: the list itself is read only then.
    Result<std::optional<std::string>> stamp = st.LoadShared("feed.stamp");
    // A failed store read keeps the previous stamp and shared value until a later recheck
    // succeeds.
    if (stamp && *stamp != state->stamp) {
      state->stamp = *stamp;
      state->shared = 0;
      if (*stamp) {
        Result<std::optional<std::string>> text = st.LoadShared("feed");
        if (text && *text) state->shared = UpdatedOfIndex(**text);
      }
    }
    // A shared value of 0 falls back to the index file, which is read again at every recheck.
    state->value = state->shared > 0 ? state->shared : fromFile();
    return state->value;
  };
}

}  // namespace quenlatch::dashboard
