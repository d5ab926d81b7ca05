#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// Reading a zip archive on disk, with libzip. OSV's npm archive is Zip64:
// it holds far more than 65,535 entries.
namespace quenlatch::feed {

// Entries larger than this are not read: no advisory comes near it.
inline constexpr int64_t kMaxEntryBytes = int64_t{16} << 20;

// Calls onEntry with each file's name and content, in archive order.
// Directories and entries past the size limit are passed over. An archive
// that cannot be opened, or an entry that fails to read (a bad checksum,
// a broken stream), is an error; so is what onEntry returns.
Status ForEachEntry(const std::string& path,
                    const std::function<Status(std::string_view name, std::string_view content)>& onEntry);

}  // namespace quenlatch::feed
