#pragma once

#include <string_view>

namespace quenlatch::io {

// Writes all of data to the descriptor, retrying short writes and EINTR.
// Returns false when the descriptor refused (a closed pipe, a full disk).
bool WriteAll(int fd, std::string_view data);

inline bool Stdout(std::string_view data) { return WriteAll(1, data); }
inline bool Stderr(std::string_view data) { return WriteAll(2, data); }

}  // namespace quenlatch::io
