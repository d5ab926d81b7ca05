#include "archive/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace quenlatch::archive {
namespace {

using Block = std::array<char, 512>;

constexpr int64_t kBlockSize = 512;
// Long names and extended headers larger than this are passed over, their
// records unread, as npm does.
constexpr int64_t kMaxSpecialSize = 1 << 20;
// The largest integer npm's reader (JavaScript numbers) holds exactly.
constexpr int64_t kMaxSafe = (int64_t{1} << 53) - 1;

Error invalidHeader() { return Error("invalid tar header"); }

unsigned char u8(char c) { return static_cast<unsigned char>(c); }

std::string_view field(const Block& b, size_t offset, size_t len) { return std::string_view(b.data() + offset, len); }

// The length of the white space JavaScript trims at s[i] (ASCII's, or a
// Unicode space in UTF-8), or 0.
size_t jsSpace(std::string_view s, size_t i) {
  const unsigned char c = u8(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  static constexpr std::string_view kSpaces[] = {
      "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
      "\xef\xbb\xbf",
  };
  for (std::string_view sp : kSpaces) {
    if (s.substr(i).starts_with(sp)) return sp.size();
  }
  return 0;
}

bool lineBreakAt(std::string_view s, size_t i) {
  return s[i] == '\n' || s[i] == '\r' || s.substr(i).starts_with("\xe2\x80\xa8") ||
         s.substr(i).starts_with("\xe2\x80\xa9");
}

// A text field as npm's reader reads it: cut at the first NUL, but what
// follows a line break after that NUL stays (its pattern's "." stops there).
std::string textField(std::string_view f) {
  const size_t nul = f.find('\0');
  if (nul == std::string_view::npos) return std::string(f);
  for (size_t i = nul + 1; i < f.size(); ++i) {
    if (lineBreakAt(f, i)) return std::string(f.substr(0, nul)) + std::string(f.substr(i));
  }
  return std::string(f.substr(0, nul));
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = u8(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = u8(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += n + 1;
  }
  return true;
}

// A number field as npm's reader reads it: base-256 when the first byte's
// high bit is set (0x80 positive, 0xff negative, any other such byte, or a
// value past what it holds exactly, makes it give up on the block), else
// JavaScript's parseInt(text, 8): white space, a sign, then the leading
// octal digits, nothing when there are none.
struct Number {
  enum class Kind { kNone, kValue, kRejects } kind = Kind::kNone;
  int64_t value = 0;
};

Number decNumber(const Block& b, size_t offset, size_t len) {
  const std::string_view f = field(b, offset, len);
  const unsigned char first = u8(f[0]);
  if ((first & 0x80) != 0) {
    if (first != 0x80 && first != 0xff) return {Number::Kind::kRejects};
    // A negative number is the two's complement of its magnitude.
    std::array<unsigned char, 12> digits{};
    bool carry = true;
    for (size_t i = len; i-- > 0;) {
      unsigned v = u8(f[i]);
      if (first == 0xff) {
        v = (~v & 0xffu) + (carry ? 1u : 0u);
        carry = v > 0xff;
      }
      digits[i] = static_cast<unsigned char>(v & 0xff);
    }
    uint64_t x = 0;
    for (size_t i = first == 0x80 ? 1 : 0; i < len; ++i) {
      x = x << 8 | digits[i];
      if (x > static_cast<uint64_t>(kMaxSafe)) return {Number::Kind::kRejects};
    }
    return {Number::Kind::kValue, first == 0xff ? -static_cast<int64_t>(x) : static_cast<int64_t>(x)};
  }
  size_t i = 0;
  while (i < f.size()) {
    const size_t n = jsSpace(f, i);
    if (n == 0) break;
    i += n;
  }
  bool negative = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  const size_t start = i;
  int64_t x = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '7') x = x << 3 | (f[i++] - '0');
  if (i == start) return {};
  return {Number::Kind::kValue, negative ? -x : x};
}

// A header block as npm's reader takes it.
struct Decoded {
  enum class Kind {
    kRejected,  // the reader gave up on the block: passed over
    kEmpty,     // an empty block; two in a row end the archive
    kInvalid,   // not a header (checksum, name, link text): passed over
    kHeader,
  } kind = Kind::kRejected;
  char type = '0';  // the type flag, NUL read as '0'
  bool known = false;
  std::string path;      // with any ustar prefix, and the pending records' path for a file system entry
  std::string linkname;  // the header's own
  int64_t size = 0;      // the data that follows
  int64_t mode = 0;
};

constexpr std::string_view kKnownTypes = "01234567gxADIKLMNSVX";

bool isFileSystemType(char t) { return (t >= '0' && t <= '7') || t == 'D'; }
bool isMetaType(char t) { return t == 'x' || t == 'X' || t == 'g' || t == 'L' || t == 'K' || t == 'N'; }

Decoded decode(const Block& raw, const TarExtended* ex, const TarExtended* global) {
  Decoded d;
  const char t = raw[156] == '\0' ? '0' : raw[156];
  d.type = t;
  d.known = kKnownTypes.find(t) != std::string_view::npos;
  // Pending records speak for file system entries only.
  const TarExtended* exF = d.known && isFileSystemType(t) ? ex : nullptr;
  const TarExtended* gF = d.known && isFileSystemType(t) ? global : nullptr;
  bool rejects = false;
  auto number = [&](size_t offset, size_t len) {
    Number n = decNumber(raw, offset, len);
    if (n.kind == Number::Kind::kRejects) rejects = true;
    return n;
  };
  auto said = [](const TarExtended* e, bool TarExtended::*f) { return e != nullptr && e->*f; };

  d.path = exF != nullptr && exF->path ? *exF->path : textField(field(raw, 0, 100));
  if (Number mode = number(100, 8); mode.kind == Number::Kind::kValue) d.mode = mode.value;
  if (!said(exF, &TarExtended::uid) && !said(gF, &TarExtended::uid)) number(108, 8);
  if (!said(exF, &TarExtended::gid) && !said(gF, &TarExtended::gid)) number(116, 8);
  int64_t size = 0;  // none, or a negative one, is none
  if (exF != nullptr && exF->size) {
    size = *exF->size;
  } else if (gF != nullptr && gF->size) {
    size = *gF->size;
  } else if (Number n = number(124, 12); n.kind == Number::Kind::kValue) {
    size = n.value;
  }
  if (!said(exF, &TarExtended::mtime) && !said(gF, &TarExtended::mtime)) number(136, 12);
  const Number checksum = number(148, 12);
  if (field(raw, 257, 8) == std::string_view("ustar\0" "00", 8)) {
    number(329, 8);
    number(337, 8);
    if (raw[475] != '\0') {
      d.path = textField(field(raw, 345, 155)) + "/" + d.path;
    } else {
      if (std::string prefix = textField(field(raw, 345, 130)); !prefix.empty()) d.path = prefix + "/" + d.path;
      if (!said(ex, &TarExtended::atime) && !said(global, &TarExtended::atime)) number(476, 12);
      if (!said(ex, &TarExtended::ctime) && !said(global, &TarExtended::ctime)) number(488, 12);
    }
  }
  if (rejects) return d;

  int64_t sum = 8 * ' ';
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i < 148 || i >= 156) sum += u8(raw[i]);
  }
  if (checksum.kind == Number::Kind::kNone && sum == 8 * ' ') {
    d.kind = Decoded::Kind::kEmpty;
    return d;
  }
  d.kind = Decoded::Kind::kInvalid;
  if (checksum.kind != Number::Kind::kValue || checksum.value != sum || d.path.empty()) return d;
  if (t == '0' && d.path.back() == '/') d.type = '5';
  d.linkname = textField(field(raw, 157, 100));
  const bool link = t == '1' || t == '2';
  if (link && d.linkname.empty()) return d;
  if (!link && t != 'x' && t != 'g' && !d.linkname.empty()) return d;
  d.size = d.type == '5' ? 0 : std::max<int64_t>(size, 0);
  d.kind = Decoded::Kind::kHeader;
  return d;
}

// JavaScript's parseInt(s, 10) of a pax record, and whether s starts with
// the number written plainly (no white space, sign or leading zero).
std::optional<int64_t> recordLength(std::string_view s, bool* plain) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = jsSpace(s, i);
    if (n == 0) break;
    i += n;
  }
  const size_t lead = i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t start = i;
  int64_t x = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (x > kMaxSafe / 10) return std::nullopt;  // longer than any record
    x = x * 10 + (s[i++] - '0');
  }
  if (i == start || negative) return std::nullopt;
  *plain = lead == 0 && start == 0 && (s[0] != '0' || i == 1);
  return x;
}

// Pax records as npm reads them: one a line, a line whose length is not
// what it says ignored, the value cut at a NUL. Records it would read
// otherwise than they are written refuse the archive.
Result<TarExtended> parsePAX(std::string_view body) {
  if (!validUTF8(body)) return invalidHeader();
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  TarExtended out;
  size_t from = 0;
  for (;;) {
    const size_t nl = body.find('\n', from);
    const std::string_view line = body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    bool plain = false;
    std::optional<int64_t> n = recordLength(line, &plain);
    if (n && *n == static_cast<int64_t>(line.size()) + 1) {
      // npm drops as many characters as the number has digits, and one more.
      const size_t digits = std::to_string(*n).size();
      if (!plain || (digits < line.size() && u8(line[digits]) >= 0x80)) return invalidHeader();
      const std::string_view rec = line.substr(std::min(line.size(), digits + 1));
      const size_t eq = rec.find('=');
      const std::string_view key = rec.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : rec.substr(eq + 1);
      if (const size_t nul = value.find('\0'); nul != std::string_view::npos) {
        for (size_t i = nul; i < value.size(); ++i) {
          if (lineBreakAt(value, i)) return invalidHeader();
        }
        value = value.substr(0, nul);
      }
      if (key == "path") out.path = std::string(value);
      if (key == "linkpath") out.linkpath = std::string(value);
      if (key == "uid") out.uid = true;
      if (key == "gid") out.gid = true;
      if (key == "mtime") out.mtime = true;
      if (key == "atime") out.atime = true;
      if (key == "ctime") out.ctime = true;
      if (key == "size") {
        // Read as a JavaScript number: only plain digits (or nothing, which
        // it reads as 0) are taken here.
        int64_t size = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return invalidHeader();
          size = size * 10 + (c - '0');
          if (size > kMaxSafe) return invalidHeader();
        }
        out.size = size;
      }
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

int64_t paddingFor(int64_t size) { return (kBlockSize - size % kBlockSize) % kBlockSize; }

}  // namespace

void TarExtended::Merge(const TarExtended& later) {
  if (later.path) path = later.path;
  if (later.linkpath) linkpath = later.linkpath;
  if (later.size) size = later.size;
  uid |= later.uid;
  gid |= later.gid;
  mtime |= later.mtime;
  atime |= later.atime;
  ctime |= later.ctime;
}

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

Status TarReader::readMeta(char type, int64_t size) {
  // npm weighs the entry by the size the pending records give it, if any,
  // though it reads the header's: none is read at all, its data read as
  // headers; too much is passed over.
  const int64_t weight = ex_ && ex_->size ? *ex_->size : size;
  if (weight > kMaxSpecialSize) return Status::Ok();
  if (weight <= 0) {
    remaining_ = padding_ = 0;
    return Status::Ok();
  }
  Result<std::string> body = readSpecial(size);
  if (!body) return body.error();
  if (type == 'L' || type == 'N' || type == 'K') {
    std::string text = textField(*body);
    if (!validUTF8(text)) return invalidHeader();
    if (!ex_) ex_.emplace();
    (type == 'K' ? ex_->linkpath : ex_->path) = std::move(text);
    return Status::Ok();
  }
  Result<TarExtended> recs = parsePAX(*body);
  if (!recs) return recs.error();
  if (type == 'g') {
    // A global link target or size would apply to every entry after, each
    // in its own way; no archive npm packs carries one.
    if (recs->linkpath || recs->size) return invalidHeader();
    recs->path.reset();  // never applied
    if (!global_) global_.emplace();
    global_->Merge(*recs);
    return Status::Ok();
  }
  if (!ex_) ex_.emplace();
  ex_->Merge(*recs);
  return Status::Ok();
}

Result<std::optional<TarHeader>> TarReader::Next() {
  for (;;) {
    if (done_) return std::optional<TarHeader>();
    if (auto err = skip(remaining_, false); !err.ok()) return err.error();
    remaining_ = 0;
    if (auto err = skip(padding_, true); !err.ok()) return err.error();
    padding_ = 0;
    if (done_) return std::optional<TarHeader>();

    Block raw;
    bool partial = false;
    Result<bool> got = readBlock(raw, &partial);
    if (!got) return got.error();
    if (!*got) {
      if (partial) return io::UnexpectedEOF();
      done_ = true;
      return std::optional<TarHeader>();  // the source ended at a block boundary
    }
    Decoded d = decode(raw, ex_ ? &*ex_ : nullptr, global_ ? &*global_ : nullptr);
    if (d.kind == Decoded::Kind::kRejected) continue;
    if (d.kind == Decoded::Kind::kEmpty) {
      if (sawZeroBlock_) {
        done_ = true;
        return std::optional<TarHeader>();
      }
      sawZeroBlock_ = true;
      continue;
    }
    sawZeroBlock_ = false;
    if (d.kind == Decoded::Kind::kInvalid) continue;

    remaining_ = d.size;
    padding_ = paddingFor(remaining_);
    if (d.known && isMetaType(d.type)) {
      if (auto err = readMeta(d.type, d.size); !err.ok()) return err.error();
      continue;
    }

    TarHeader h;
    h.name = ex_ && ex_->path ? *ex_->path : d.path;
    h.linkname = ex_ && ex_->linkpath ? *ex_->linkpath : d.linkname;
    ex_.reset();
    if (!validUTF8(h.name) || !validUTF8(h.linkname) || h.name.find('\0') != std::string::npos ||
        h.linkname.find('\0') != std::string::npos)
      return invalidHeader();
    h.type = d.type == '7' ? '0' : d.type == 'D' ? '5' : d.type;
    h.size = h.type == '0' ? d.size : 0;
    h.mode = d.mode & 07777;
    return std::optional<TarHeader>(std::move(h));
  }
}

}  // namespace quenlatch::archive
