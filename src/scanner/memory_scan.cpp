// The pool over files that are already in memory, such as the entries of
// an archive: no walk and no reads, only the rules.
#include <algorithm>
#include <atomic>

#include "scanner/pool.h"
#include "scanner/pool_internal.h"

namespace quenlatch::scanner {

std::vector<Result> Pool::RunContents(const std::vector<Content>& files) const {
  rules::FindingBudget budget(rules_);
  std::atomic<size_t> next{0};
  using Numbered = std::pair<size_t, Result>;
  const auto work = [&](std::vector<Numbered>& out) {
    for (size_t i = next++; i < files.size(); i = next++) {
      if (pastDeadline()) break;
      const rules::FileBudget fileBudget{budget, files[i].path};
      if (std::optional<Result> r = judge(files[i].data, &fileBudget)) {
        r->path = files[i].path;
        out.emplace_back(i, std::move(*r));
      }
    }
  };
  std::vector<Numbered> numbered = detail::RunWorkers<Numbered>(
      std::min<size_t>(static_cast<size_t>(workers_), std::max<size_t>(files.size(), 1)), work);
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Result> results;
  results.reserve(numbered.size());
  for (Numbered& n : numbered) results.push_back(std::move(n.second));
  return results;
}

}  // namespace quenlatch::scanner
