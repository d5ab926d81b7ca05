#include "archive/tar.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace quenlatch::archive {
namespace {

constexpr int64_t kBlockSize = 512;
// Long names and extended headers larger than this are refused.
constexpr int64_t kMaxSpecialSize = 1 << 20;

Error invalidHeader() { return Error("invalid tar header"); }

std::string_view field(const std::array<char, 512>& b, size_t offset, size_t len) {
  return std::string_view(b.data() + offset, len);
}

// The text of a NUL-terminated field.
std::string cString(std::string_view f) {
  size_t nul = f.find('\0');
  return std::string(nul == std::string_view::npos ? f : f.substr(0, nul));
}

// A numeric field: base-256 when the first byte's high bit is set,
// otherwise octal padded with spaces or NULs.
std::optional<int64_t> parseNumeric(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    const unsigned char inv = (static_cast<unsigned char>(f[0]) & 0x40) ? 0xFF : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ inv;
      if (i == 0) c &= 0x7F;
      if ((x >> 56) > 0) return std::nullopt;
      x = x << 8 | c;
    }
    if ((x >> 63) > 0) return std::nullopt;
    return inv ? static_cast<int64_t>(~x) : static_cast<int64_t>(x);
  }
  size_t b = 0, e = f.size();
  while (b < e && (f[b] == ' ' || f[b] == '\0')) ++b;
  while (e > b && (f[e - 1] == ' ' || f[e - 1] == '\0')) --e;
  std::string_view s = f.substr(b, e - b);
  s = s.substr(0, std::min(s.size(), s.find('\0')));
  if (s.empty()) return b == e ? std::optional<int64_t>(0) : std::nullopt;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    if (x > (UINT64_MAX >> 3)) return std::nullopt;
    x = x << 3 | static_cast<uint64_t>(c - '0');
  }
  if (x > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(x);
}

// The header checksum may be the unsigned or the signed sum of the block,
// counting the checksum field as spaces.
bool checksumOK(const std::array<char, 512>& b) {
  std::optional<int64_t> want = parseNumeric(field(b, 148, 8));
  if (!want) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *want == unsignedSum || *want == signedSum;
}

enum class Format { kV7, kUstar, kGNU };

Format formatOf(const std::array<char, 512>& b) {
  if (field(b, 257, 6) == std::string_view("ustar\0", 6) && field(b, 263, 2) == "00") return Format::kUstar;
  if (field(b, 257, 8) == std::string_view("ustar  \0", 8)) return Format::kGNU;
  return Format::kV7;
}

bool isHeaderOnly(char type) { return type >= '1' && type <= '6'; }

int64_t paddingFor(int64_t size) { return (kBlockSize - size % kBlockSize) % kBlockSize; }

bool isZeroBlock(const std::array<char, 512>& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// A non-negative decimal count; nothing when it is malformed or does not
// fit a signed 64-bit count.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (n > (INT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Parses "%d key=value\n" records into recs.
Status parsePAX(std::string_view s, std::map<std::string, std::string>& recs) {
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return invalidHeader();
    std::optional<int64_t> len = parseDecimal(s.substr(0, sp));
    if (!len) return invalidHeader();
    const int64_t n = *len;
    if (n < 5 || n > static_cast<int64_t>(s.size()) || n <= static_cast<int64_t>(sp + 1))
      return invalidHeader();
    std::string_view rec = s.substr(sp + 1, static_cast<size_t>(n) - sp - 2);
    if (s[static_cast<size_t>(n) - 1] != '\n') return invalidHeader();
    s.remove_prefix(static_cast<size_t>(n));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return invalidHeader();
    std::string key(rec.substr(0, eq));
    std::string_view value = rec.substr(eq + 1);
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos)
      return invalidHeader();
    recs[key] = std::string(value);
  }
  return Status::Ok();
}

}  // namespace

Result<bool> TarReader::readBlock(Block& b, bool* partial) {
  size_t have = 0;
  while (have < b.size()) {
    Result<size_t> n = in_.Read(b.data() + have, b.size() - have);
    if (!n) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  *partial = have > 0 && have < b.size();
  return have == b.size();
}

Status TarReader::skip(int64_t n, bool paddingOnly) {
  char buf[8192];
  while (n > 0) {
    Result<size_t> got = in_.Read(buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (!got) return got.error();
    if (*got == 0) {
      if (paddingOnly) {
        done_ = true;  // the archive ended inside the last padding: that is its end
        return Status::Ok();
      }
      return io::UnexpectedEOF();
    }
    n -= static_cast<int64_t>(*got);
  }
  return Status::Ok();
}

Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (remaining_ == 0 || n == 0) return size_t{0};
  Result<size_t> got =
      in_.Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_)));
  if (!got) return got.error();
  if (*got == 0) return io::UnexpectedEOF();
  remaining_ -= static_cast<int64_t>(*got);
  return *got;
}

Result<std::string> TarReader::readSpecial(int64_t size) {
  if (size > kMaxSpecialSize) return Error("tar header field too long");
  std::string data(static_cast<size_t>(size), '\0');
  size_t have = 0;
  while (have < data.size()) {
    Result<size_t> n = Read(data.data() + have, data.size() - have);
    if (!n) return n.error();
    have += *n;
  }
  return data;
}

Status TarReader::skipSparseExtensions(const Block& raw) {
  // An old GNU sparse header says at byte 482 that extension blocks follow;
  // each says the same at byte 504.
  bool extended = raw[482] != 0;
  Block ext;
  while (extended) {
    bool partial = false;
    Result<bool> got = readBlock(ext, &partial);
    if (!got) return got.error();
    if (!*got) return io::UnexpectedEOF();
    extended = ext[504] != 0;
  }
  return Status::Ok();
}

Result<std::optional<TarHeader>> TarReader::Next() {
  std::map<std::string, std::string> pax;
  std::string longName, longLink;
  for (;;) {
    if (done_) return std::optional<TarHeader>();
    if (auto err = skip(remaining_, false); !err.ok()) return err.error();
    remaining_ = 0;
    if (auto err = skip(padding_, true); !err.ok()) return err.error();
    padding_ = 0;
    if (done_) return std::optional<TarHeader>();

    Block raw;
    Result<std::optional<TarHeader>> got = readHeader(raw);
    if (!got) return got;
    if (!got->has_value()) {
      done_ = true;
      return got;
    }
    TarHeader h = std::move(**got);
    remaining_ = isHeaderOnly(h.type) ? 0 : h.size;
    padding_ = paddingFor(remaining_);

    switch (h.type) {
      case 'x':
      case 'g': {
        Result<std::string> body = readSpecial(h.size);
        if (!body) return body.error();
        std::map<std::string, std::string> recs;
        if (auto err = parsePAX(*body, recs); !err.ok()) return err.error();
        if (h.type == 'g') return std::optional<TarHeader>(h);  // a global header: an entry of its own
        pax = std::move(recs);
        continue;
      }
      case 'L':
      case 'K': {
        Result<std::string> body = readSpecial(h.size);
        if (!body) return body.error();
        (h.type == 'L' ? longName : longLink) = cString(*body);
        continue;
      }
      default:
        break;
    }

    for (const auto& [key, value] : pax) {
      if (value.empty()) continue;  // an empty record keeps the header's value
      if (key == "path") h.name = value;
      if (key == "linkpath") h.linkname = value;
      if (key == "size") {
        std::optional<int64_t> size = parseDecimal(value);
        if (!size) return invalidHeader();
        h.size = *size;
      }
    }
    if (!longName.empty()) h.name = longName;
    if (!longLink.empty()) h.linkname = longLink;
    if (h.type == '\0') h.type = (!h.name.empty() && h.name.back() == '/') ? '5' : '0';
    if (isHeaderOnly(h.type)) h.size = 0;
    remaining_ = h.size;
    padding_ = paddingFor(remaining_);
    if (h.type == 'S') {
      if (formatOf(raw) != Format::kGNU) return invalidHeader();
      if (auto err = skipSparseExtensions(raw); !err.ok()) return err.error();
    }
    return std::optional<TarHeader>(std::move(h));
  }
}

Result<std::optional<TarHeader>> TarReader::readHeader(Block& raw) {
  bool partial = false;
  Result<bool> got = readBlock(raw, &partial);
  if (!got) return got.error();
  if (!*got) {
    if (partial) return io::UnexpectedEOF();
    return std::optional<TarHeader>();  // the source ended at a block boundary
  }
  if (isZeroBlock(raw)) {
    got = readBlock(raw, &partial);
    if (!got) return got.error();
    if (!*got) {
      if (partial) return io::UnexpectedEOF();
      return std::optional<TarHeader>();
    }
    if (isZeroBlock(raw)) return std::optional<TarHeader>();
    return invalidHeader();  // a zero block, then a header
  }
  if (!checksumOK(raw)) return invalidHeader();

  TarHeader h;
  h.name = cString(field(raw, 0, 100));
  h.linkname = cString(field(raw, 157, 100));
  h.type = raw[156];
  std::optional<int64_t> mode = parseNumeric(field(raw, 100, 8));
  std::optional<int64_t> uid = parseNumeric(field(raw, 108, 8));
  std::optional<int64_t> gid = parseNumeric(field(raw, 116, 8));
  std::optional<int64_t> size = parseNumeric(field(raw, 124, 12));
  std::optional<int64_t> mtime = parseNumeric(field(raw, 136, 12));
  if (!mode || !uid || !gid || !size || !mtime || *size < 0) return invalidHeader();
  h.mode = *mode;
  h.size = *size;
  const Format format = formatOf(raw);
  if (format != Format::kV7) {
    if (!parseNumeric(field(raw, 329, 8)) || !parseNumeric(field(raw, 337, 8))) return invalidHeader();
  }
  if (format == Format::kUstar) {
    std::string prefix = cString(field(raw, 345, 155));
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  }
  return std::optional<TarHeader>(std::move(h));
}

bool IsTarHeader(std::string_view block) {
  if (block.size() != 512) return false;
  std::array<char, 512> b;
  std::copy(block.begin(), block.end(), b.begin());
  return !isZeroBlock(b) && checksumOK(b);
}

}  // namespace quenlatch::archive
