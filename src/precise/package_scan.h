#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "precise/judge.h"
#include "precise/lexer.h"
#include "precise/manifest.h"
#include "precise/scan.h"
#include "precise/walk.h"

// Internals of ScanPackages: one package's scan in three steps, so that
// the workers of a batch can share the files of every package.
namespace quenlatch::precise::detail {

// Token lists shared by the workers of a batch. A bundle's tokens take
// tens of megabytes, and memory the process has not written yet costs a
// page fault per page. Each list has room for the biggest file from the
// start, so it never moves, and a worker takes the list whose memory
// already written fits the file it read: only as many lists grow big as
// big files are analyzed at once.
class TokenPool {
 public:
  // A list to tokenize so many bytes into.
  std::unique_ptr<TokenList> Take(size_t bytes);
  void Give(std::unique_ptr<TokenList> list);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<TokenList>> free_;
};

// What a worker reads and tokenizes into: memory already written once.
struct Scratch {
  ReadBuffer text;
  TokenPool& tokens;
};

class PackageScan {
 public:
  PackageScan(std::string root, std::chrono::steady_clock::time_point deadline)
      : root_(std::move(root)), deadline_(deadline) {}

  // Reads the manifest and lists the sources; false when the deadline has
  // already passed.
  bool Prepare();
  size_t Sources() const { return sources_.size(); }
  // Reads and analyzes source i with the caller's scratch memory. Any
  // thread may call it, once for each i.
  void Analyze(size_t i, Scratch& scratch);
  // Follows what runs at install time and judges. After every Analyze.
  Outcome Finish();

 private:
  // Whether the deadline has passed; the outcome then says so.
  bool late();
  void installTime();

  std::string root_;
  bool prepared_ = false;
  bool dir_ = false;
  bool manifestFound_ = false;
  Manifest manifest_;
  std::vector<SourceFile> sources_;
  std::vector<JudgedFile> files_;
  std::atomic<int64_t> budget_{kMaxPackageBytes};
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> expired_{false};
};

}  // namespace quenlatch::precise::detail
