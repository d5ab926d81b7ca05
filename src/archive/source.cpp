/*
 * Serves bytes from a view held in memory, giving at most n per read.
 */
#include "archive/source.h"

#include <algorithm>
#include <cstring>

namespace quenlatch::archive {

Result<size_t> MemorySource::Read(char* buf, size_t n) {
  // Once the view is used up, every read returns 0.
  const size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Error UnexpectedEOF() { return Error("unexpected EOF"); }
Error EndOfStream() { return Error("EOF"); }

}  // namespace quenlatch::archive
