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
// name ending in "/"; a contiguous file ('7') as '0' and a dump directory
// ('D') as '5', since npm unpacks them as such.
struct TarHeader {
  std::string name;
  std::string linkname;
  char type = '0';
  int64_t size = 0;  // bytes of data that follow; 0 for links, devices, directories, FIFOs
  int64_t mode = 0;
};

// What pending extended headers (pax records, long names) say of the entries
// they precede; for the fields npm reads from the header block only when no
// record says them, just whether one does.
struct TarExtended {
  std::optional<std::string> path, linkpath;
  std::optional<int64_t> size;
  bool uid = false, gid = false, mtime = false, atime = false, ctime = false;
  void Merge(const TarExtended& later);
};

// Reads the entries of a ustar, pax, GNU or v7 archive one at a time, taking
// exactly the headers npm's unpacker takes: a block that is not a header to it
// (its checksum wrong, no name, a link without a target...) is passed over and
// the next block read as a header, as it does, so that what is judged is what
// npm would unpack. Where its reading cannot be told from the bytes alone (an
// extended header it would read otherwise than as written, a name that is not
// UTF-8), the archive is refused with "invalid tar header".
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
  Status readMeta(char type, int64_t size);

  io::Reader& in_;
  int64_t remaining_ = 0;  // unread data of the current entry
  int64_t padding_ = 0;    // zero bytes after it up to the block boundary
  bool done_ = false;
  bool sawZeroBlock_ = false;       // the last header read was an empty block
  std::optional<TarExtended> ex_;      // for the next entry
  std::optional<TarExtended> global_;  // for every entry after
};

}  // namespace quenlatch::archive
