/*
 * Writes a buffer fully through repeated write calls, and gives an in-memory Reader that hands out
 * its bytes in order, plus the two end-of-stream errors.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace quenlatch::io {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops what was written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quenlatch::io

#include <algorithm>
#include <cstring>

namespace quenlatch::io {

Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  // Once the bytes are used up, k is 0, which the Reader contract reads as end of stream.
  const size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Error UnexpectedEOF() { return Error("unexpected EOF"); }
Error EndOfStream() { return Error("EOF"); }

}  // namespace quenlatch::io
