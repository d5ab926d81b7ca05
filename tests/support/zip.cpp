/*
 * Builds a zip archive with libzip in a temporary directory and returns the finished file's bytes;
 * the directory goes away when the function returns.
 */
#include "support/zip.h"

#include <zip.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace quenlatch::testing {

std::string Zip(const std::vector<std::pair<std::string, std::string>>& files, bool stored) {
  TempDir dir;
  const std::string path = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : files) {
    // The buffer is not freed by libzip and is read only when the archive closes, so each content
    // must still exist then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    // A repeated name replaces the earlier entry instead of failing.
    const zip_int64_t i = src == nullptr ? -1 : zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    if (i < 0) throw std::runtime_error("zip_file_add");
    if (stored && zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0) != 0) {
      throw std::runtime_error("zip_set_file_compression");
    }
  }
  // Nothing is written to disk until close, so this must succeed before the file is read back.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return ReadAll(path);
}

}  // namespace quenlatch::testing
