#pragma once

#include <string>
#include <string_view>

namespace quenlatch::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file below the directory, creating its parents.
  std::string Write(std::string_view rel, std::string_view content) const;
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);

}  // namespace quenlatch::testing
