#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Crafts tar archives header by header, so that tests can build any entry
// an attacker could: any type flag, name, link text, size or truncation.
namespace quenlatch::testing {

struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;  // written after the header, padded to a block
  std::string link;  // link name field
  int64_t mode = 0644;
  std::optional<int64_t> size;  // header size when it should differ from data.size()
  std::string prefix;           // ustar prefix field
  bool gnuMagic = false;        // "ustar  \0" instead of "ustar\0" "00"
  bool sparseExtended = false;  // old GNU sparse: extension block follows
};

// One 512-byte header block with a valid checksum.
std::string TarHeaderBlock(const TarEntry& e);

// The entries (header, data, padding), then two zero blocks when ended.
std::string Tar(const std::vector<TarEntry>& entries, bool ended = true);

// A pax extended header entry carrying the records.
TarEntry Pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');

std::string Gzip(const std::string& data);
// data compressed by zlib with these window bits: 16 + MAX_WBITS for gzip,
// MAX_WBITS for a zlib stream, -MAX_WBITS for raw deflate.
std::string Compress(const std::string& data, int windowBits);

}  // namespace quenlatch::testing

namespace quenlatch::testing {

// A gzip stream of prefix followed by `zeros` zero bytes, built directly
// (not compressed): about 160 times smaller than what it inflates to, and
// cheap to make for gigabytes. The last byte of prefix must be zero.
std::string ZeroBombGzip(const std::string& prefix, uint64_t zeros);

}  // namespace quenlatch::testing
