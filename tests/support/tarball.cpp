/*
 * Builds tar archives and compressed streams byte by byte for tests. TarHeaderBlock lays out the
 * fields of one 512-byte header and computes its checksum. Tar joins headers, data and padding
 * into an archive. Pax encodes records into an extended-header entry for Tar. Compress and Gzip
 * wrap zlib's deflate. ZeroBombGzip writes a gzip stream by hand through BitWriter and combines
 * CRC-32 values, so zero bytes are never produced in memory.
 */
#include "support/tarball.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quenlatch::testing {
namespace {

// Writes at most len bytes of s at off. The replaced span equals the inserted length, so b keeps
// its size; a 120-byte name fills exactly the 100-byte field.
void put(std::string& b, size_t off, const std::string& s, size_t len) {
  b.replace(off, std::min(len, s.size()), s.substr(0, len));
}

// width - 1 digits, zero-padded, leaving the last byte of the field as the NUL already in the
// block. For example, mode 0644 at width 8 becomes "0000644".
std::string octal(int64_t v, size_t width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<long long>(v));
  return buf;
}

}  // namespace

std::string TarHeaderBlock(const TarEntry& e) {
  std::string b(512, '\0');
  put(b, 0, e.name, 100);
  put(b, 100, octal(e.mode, 8), 8);
  put(b, 108, octal(0, 8), 8);
  put(b, 116, octal(0, 8), 8);
  // For example, data of 1000 bytes gives "00000001750" in the 12-byte field.
  put(b, 124, octal(e.size.value_or(static_cast<int64_t>(e.data.size())), 12), 12);
  put(b, 136, octal(0, 12), 12);
  b[156] = e.type;
  put(b, 157, e.link, 100);
  if (e.gnuMagic) {
    put(b, 257, std::string("ustar  \0", 8), 8);
    if (e.sparseExtended) b[482] = 1;
  } else {
    put(b, 257, std::string("ustar\0", 6), 6);
    put(b, 263, "00", 2);
    put(b, 345, e.prefix, 155);
  }
  // The checksum is computed with its own field as eight spaces. The six digits then overwrite the
  // first six of them, and two spaces remain.
  put(b, 148, "        ", 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  put(b, 148, octal(sum, 7), 7);
  return b;
}

std::string Tar(const std::vector<TarEntry>& entries, bool ended) {
  std::string out;
  for (const TarEntry& e : entries) {
    out += TarHeaderBlock(e);
    // The sparse extension flagged at byte 482 comes as one zero block right after the header.
    if (e.sparseExtended) out += std::string(512, '\0');
    out += e.data;
    // Pads data to a block boundary: 1000 bytes gets 24 zeros, and 512 bytes gets none.
    out += std::string((512 - e.data.size() % 512) % 512, '\0');
  }
  if (ended) out += std::string(1024, '\0');
  return out;
}

TarEntry Pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string body;
  for (const auto& [k, v] : records) {
    const std::string rec = " " + k + "=" + v + "\n";
    // A record's length counts its own digits. For example, " a=b\n" is 5 bytes; n=6 satisfies
    // 1+5=6, giving "6 a=b\n".
    size_t n = rec.size() + 1;
    while (std::to_string(n).size() + rec.size() != n) ++n;
    body += std::to_string(n) + rec;
  }
  return TarEntry{.name = "PaxHeaders/x", .type = type, .data = body};
}

std::string Compress(const std::string& data, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib");
  // Sized from deflateBound with a margin, so a single Z_FINISH call must finish the stream;
  // otherwise it throws.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gzip(const std::string& data) { return Compress(data, 16 + MAX_WBITS); }

}  // namespace quenlatch::testing

namespace quenlatch::testing {
namespace {

// Writes deflate's bit stream: values least significant bit first, Huffman
// codes most significant bit first.
class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bit((v >> i) & 1);
  }
  void Code(uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i) bit((code >> i) & 1);
  }
  void AlignByte() {
    while (nbits_ != 0) bit(0);
  }
  std::string& out() { return out_; }

 private:
  // Fills each byte from its lowest bit upward and appends it when eight bits are in.
  void bit(uint32_t b) {
    acc_ |= b << nbits_;
    if (++nbits_ == 8) {
      out_.push_back(static_cast<char>(acc_));
      acc_ = 0;
      nbits_ = 0;
    }
  }
  std::string out_;
  uint32_t acc_ = 0;
  int nbits_ = 0;
};

// The CRC-32 of n zero bytes, by doubling.
uLong crcOfZeros(uint64_t n) {
  uLong result = crc32(0, nullptr, 0);
  std::string chunk(1, '\0');
  uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), 1);
  uint64_t chunkLen = 1;
  while (n > 0) {
    if (n & 1) {
      result = crc32_combine(result, chunkCrc, static_cast<z_off_t>(chunkLen));
    }
    chunkCrc = crc32_combine(chunkCrc, chunkCrc, static_cast<z_off_t>(chunkLen));
    chunkLen *= 2;
    n >>= 1;
  }
  return result;
}

}  // namespace

std::string ZeroBombGzip(const std::string& prefix, uint64_t zeros) {
  BitWriter w;
  w.out() = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The prefix as one stored block.
  w.Bits(0, 1);
  w.Bits(0, 2);
  w.AlignByte();
  // LEN and its one's complement NLEN hold 16 bits each, so the prefix must stay under 65536 bytes
  // to fit this single stored block. For example, 3 gives 0x0003 and 0xFFFC.
  w.Bits(static_cast<uint32_t>(prefix.size()), 16);
  w.Bits(static_cast<uint32_t>(~prefix.size()) & 0xFFFF, 16);
  w.out() += prefix;
  // The zeros as copies of the previous byte, 258 at a time, in one fixed
  // Huffman block, then what is left as literals.
  w.Bits(1, 1);  // final block
  w.Bits(1, 2);  // fixed Huffman
  // Each pair costs 13 bits for 258 bytes, about 159 to 1. For example, 600 zeros give 2 copies
  // and 84 literals.
  for (uint64_t i = 0; i < zeros / 258; ++i) {
    w.Code(0xC5, 8);  // length 258
    w.Code(0, 5);     // distance 1
  }
  for (uint64_t i = 0; i < zeros % 258; ++i) w.Code(0x30, 8);  // literal 0
  w.Code(0, 7);                                                // end of block
  w.AlignByte();
  const uLong crc =
      crc32_combine(crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size())),
                    crcOfZeros(zeros), static_cast<z_off_t>(zeros));
  // Now byte-aligned, the CRC and the length go out least significant byte first. The length is
  // kept modulo 2^32 by the cast.
  w.Bits(static_cast<uint32_t>(crc), 32);
  w.Bits(static_cast<uint32_t>(prefix.size() + zeros), 32);
  return w.out();
}

}  // namespace quenlatch::testing
