#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

namespace quenlatch::archive {

// One entry of a tar archive, with long names and extended headers already
// folded in. The legacy NUL type flag comes back as '0', or as '5' for a
// name ending in "/".
struct TarHeader {
  std::string name;
  std::string linkname;
  char type = '0';
  int64_t size = 0;  // bytes of data that follow; 0 for links, devices, directories, FIFOs
  int64_t mode = 0;
};

// Reads the entries of a ustar, pax, GNU or v7 archive one at a time.
class TarReader {
 public:
  explicit TarReader(io::Reader& in) : in_(in) {}

  // The next entry, or nothing at the clean end of the archive. The data
  // of the previous entry that was not read is skipped.
  Result<std::optional<TarHeader>> Next();

  // Reads the current entry's data; 0 at its end. Data that ends before
  // the header's size is "unexpected EOF".
  Result<size_t> Read(char* buf, size_t n);

 private:
  using Block = std::array<char, 512>;

  // Reads exactly one block; nothing when the source ended before it.
  Result<bool> readBlock(Block& b, bool* partial);
  Status skip(int64_t n, bool paddingOnly);
  Result<std::string> readSpecial(int64_t size);
  Result<std::optional<TarHeader>> readHeader(Block& raw);
  Status skipSparseExtensions(const Block& raw);

  io::Reader& in_;
  int64_t remaining_ = 0;  // unread data of the current entry
  int64_t padding_ = 0;    // zero bytes after it up to the block boundary
  bool done_ = false;
};

// Whether a 512-byte block is a tar header as this reader takes one: not all
// zero, and its checksum right.
bool IsTarHeader(std::string_view block);

}  // namespace quenlatch::archive
