#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

// Whole-file reading and writing, and directory creation, with the errors
// named after the failed operation and path ("open x.json: No such file...").
namespace quenlatch::fs {

Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file with the mode (before the umask) and writes
// all of data. There is no temporary file: a reader may see a partial file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Like WriteFile, but through a temporary file in the same directory that
// is renamed over path: readers and concurrent writers of the same path see
// one whole file, never a mix of two.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the directory and all missing parents with the mode; an existing
// directory is no error.
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Removes the path and everything below it, without following links.
void RemoveAll(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), named prefix plus random
// letters, removed with its content when the object goes.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace quenlatch::fs
