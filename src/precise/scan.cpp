// The workers of a batch share the files of all its packages: one worker
// prepares a package (its manifest and walk), any worker analyzes its
// files, and the one that analyzes its last file judges it. A package of
// a hundred megabytes is spread over every worker instead of finishing
// last on one, and only a few packages are open at a time.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/defaults.h"
#include "precise/package_scan.h"
#include "precise/scan.h"

namespace quenlatch::precise {
namespace {

class Batch {
 public:
  Batch(const std::vector<std::string>& roots, std::chrono::steady_clock::time_point deadline)
      : scans_(roots.size()), left_(roots.size()), out_(roots.size()) {
    for (size_t p = 0; p < roots.size(); ++p)
      scans_[p] = std::make_unique<detail::PackageScan>(roots[p], deadline);
  }

  std::vector<Outcome> Run(size_t workers) {
    size_t threads = workers;
    if (scans_.size() == 1) {
      // One package: no more workers than its files keep busy.
      std::unique_lock lock(mu_);
      prepareNext(lock);
      threads = std::min(workers, std::max<size_t>(1, jobs_.size() / 8));
    }
    std::vector<std::thread> started;
    for (size_t k = 1; k < threads; ++k) {
      try {
        started.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // out of threads: the ones running share the rest
      }
    }
    work();
    for (std::thread& t : started) t.join();
    return std::move(out_);
  }

 private:
  struct FileJob {
    size_t package;
    size_t source;
  };

  void work() {
    detail::Scratch scratch{{}, tokens_};  // reused for every file
    std::unique_lock lock(mu_);
    for (;;) {
      // Files of the packages open come first; the next package is opened
      // when they run low, so that workers never wait for a walk.
      if (!jobs_.empty() && (jobs_.size() >= lowWater() || next_ == scans_.size())) {
        FileJob job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        scans_[job.package]->Analyze(job.source, scratch);
        lock.lock();
        if (--left_[job.package] == 0) finish(job.package, lock);
      } else if (next_ < scans_.size()) {
        prepareNext(lock);
      } else if (preparing_ > 0) {
        cv_.wait(lock);  // a package being walked may bring files
      } else {
        return;
      }
    }
  }

  size_t lowWater() const { return 16; }

  // Opens the next package; called and returns with the lock held.
  void prepareNext(std::unique_lock<std::mutex>& lock) {
    size_t p = next_++;
    ++preparing_;
    lock.unlock();
    size_t sources = scans_[p]->Prepare() ? scans_[p]->Sources() : 0;
    lock.lock();
    --preparing_;
    left_[p] = sources;
    for (size_t i = 0; i < sources; ++i) jobs_.push_back({p, i});
    if (sources == 0) finish(p, lock);
    cv_.notify_all();
  }

  // Judges a package whose files are all analyzed, with the lock released.
  void finish(size_t p, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    out_[p] = scans_[p]->Finish();
    scans_[p].reset();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FileJob> jobs_;
  size_t next_ = 0;       // the next package to prepare
  size_t preparing_ = 0;  // packages being prepared now
  std::vector<std::unique_ptr<detail::PackageScan>> scans_;
  std::vector<size_t> left_;  // files not yet analyzed, per package
  std::vector<Outcome> out_;
  detail::TokenPool tokens_;
};

}  // namespace

std::vector<Outcome> ScanPackages(const std::vector<std::string>& roots, int64_t workers,
                                  std::chrono::steady_clock::time_point deadline) {
  if (roots.empty()) return {};
  return Batch(roots, deadline).Run(static_cast<size_t>(workers < 1 ? defaults::kWorkers : workers));
}

Outcome ScanPackage(const std::string& root, int64_t workers,
                    std::chrono::steady_clock::time_point deadline) {
  return std::move(ScanPackages({root}, workers, deadline)[0]);
}

}  // namespace quenlatch::precise
