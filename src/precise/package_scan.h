#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "precise/judge.h"
#include "precise/manifest.h"
#include "precise/scan.h"
#include "precise/walk.h"

// Internals of ScanPackages: one package's scan in three steps, so that
// the workers of a batch can share the files of every package.
namespace quenlatch::precise::detail {

class PackageScan {
 public:
  PackageScan(std::string root, std::chrono::steady_clock::time_point deadline)
      : root_(std::move(root)), deadline_(deadline) {}

  // Reads the manifest and lists the sources; false when the deadline has
  // already passed.
  bool Prepare();
  size_t Sources() const { return sources_.size(); }
  // Reads and analyzes source i into the caller's buffer. Any thread may
  // call it, once for each i.
  void Analyze(size_t i, std::string& buffer);
  // Follows what runs at install time and judges. After every Analyze.
  Outcome Finish();

 private:
  // Whether the deadline has passed; the outcome then says so.
  bool late();
  void installTime();

  std::string root_;
  bool prepared_ = false;
  bool dir_ = false;
  Manifest manifest_;
  std::vector<SourceFile> sources_;
  std::vector<JudgedFile> files_;
  std::atomic<int64_t> budget_{kMaxPackageBytes};
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> expired_{false};
};

}  // namespace quenlatch::precise::detail
