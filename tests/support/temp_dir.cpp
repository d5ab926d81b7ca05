/*
 * Creates a unique directory under TMPDIR, or /tmp when that is unset or empty, and removes it
 * with its contents when the object is destroyed. Write and Mkdir take paths relative to it,
 * create what is missing and return the full path. They throw std::runtime_error with the
 * filesystem error's message when something fails.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#include "base/fs.h"
#include "base/path.h"

namespace quenlatch::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenlatch-test-XXXXXX";
  // mkdtemp replaces the six X's in pattern in place, which is why path_ is copied only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests may leave directories without write permission behind.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
  fs::RemoveAll(path_);
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string full = *this / rel;
  // The parent directories come first, so a relative path such as "a/b/c.txt" works in an empty
  // directory.
  if (Status err = fs::MkdirAll(path::Dir(full)); !err.ok()) throw std::runtime_error(err.error().message());
  if (Status err = fs::WriteFile(full, content); !err.ok()) throw std::runtime_error(err.error().message());
  return full;
}

std::string TempDir::Mkdir(std::string_view rel) const {
  std::string full = *this / rel;
  if (Status err = fs::MkdirAll(full); !err.ok()) throw std::runtime_error(err.error().message());
  return full;
}

std::string ReadAll(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) throw std::runtime_error(data.error().message());
  return *data;
}

}  // namespace quenlatch::testing
