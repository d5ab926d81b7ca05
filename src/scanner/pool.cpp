#include "scanner/pool.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/defaults.h"
#include "scanner/pool_internal.h"
#include "scanner/traversal.h"

namespace quenlatch::scanner {

Pool::Pool(int64_t workers, types::RuleList rules, bool locate)
    : workers_(Workers(workers)),
      matcher_(std::make_shared<rules::Matcher>(rules)),
      rules_(rules),
      locator_(locate ? std::make_shared<rules::Locator>(rules) : nullptr) {}

Pool::Pool(int64_t workers, const Pool& like)
    : workers_(Workers(workers)), matcher_(like.matcher_), rules_(like.rules_), locator_(like.locator_) {}

int64_t Workers(int64_t requested) { return requested < 1 ? defaults::kWorkers : requested; }

std::unique_ptr<Pool> NewPool(int64_t workers, types::RuleList rules, bool locate) {
  return std::make_unique<Pool>(workers, std::move(rules), locate);
}

std::optional<Result> Pool::judge(std::string_view content, const rules::FileBudget* budget) const {
  if (locator_) {
    // Locating costs more than matching: past the deadline the results are
    // thrown away anyway.
    if (pastDeadline()) return std::nullopt;
    // One pass gives the signals and where they fired.
    rules::Locator::Judged j = locator_->MatchAndLocate(*matcher_, content, budget);
    if (j.signals.empty()) return std::nullopt;
    return Result{{}, std::move(j.signals), std::move(j.located.findings), j.located.omitted};
  }
  std::vector<types::Signal> signals = matcher_->Match(content);
  if (signals.empty() || pastDeadline()) return std::nullopt;
  return Result{{}, std::move(signals), {}, 0};
}

bool Pool::pastDeadline() const {
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return false;
  if (std::chrono::steady_clock::now() <= deadline_) return false;
  expired_ = true;
  return true;
}

std::vector<Result> Pool::Run(const std::vector<std::string>& files) const {
  // The job queue: every job is known before any worker starts, so a shared
  // cursor over the list serves as the queue.
  std::atomic<size_t> next{0};
  const auto work = [&](std::vector<Result>& out) {
    detail::BufferPool& buffers = detail::BufferPool::Get();
    for (size_t i = next++; i < files.size(); i = next++) {
      if (pastDeadline()) break;
      std::unique_ptr<char[]> buf = buffers.Take();
      std::optional<Result> r;
      if (auto content = detail::FileReader(buf.get()).Read(files[i])) r = judge(*content);
      buffers.Give(std::move(buf));
      if (r) {
        r->path = files[i];
        out.push_back(std::move(*r));
      }
    }
  };
  // More workers than files would only wait; start at most one per file.
  return detail::RunWorkers<Result>(std::min<size_t>(static_cast<size_t>(workers_), files.size()), work);
}

}  // namespace quenlatch::scanner
