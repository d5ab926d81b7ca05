#include "proxy/sniff.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <optional>

#include "base/log.h"

namespace quenlatch::proxy {
namespace {

constexpr size_t kBlock = 512;
// A decision needs at most a zero block and the header after it.
constexpr size_t kNeed = 2 * kBlock;

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

bool allZero(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

bool jsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the UTF-8 form of a white space JavaScript trims (beyond
// ASCII's) at the start of f, or 0.
size_t unicodeSpace(std::string_view f) {
  static constexpr std::string_view kSpaces[] = {
      "\xc2\xa0",                                                              // no-break space
      "\xe1\x9a\x80",                                                          // ogham space mark
      "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
      "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",  // en quad .. hair space
      "\xe2\x80\xa8", "\xe2\x80\xa9",                                            // line, paragraph separators
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",                              // narrow, math, ideographic
      "\xef\xbb\xbf",                                                          // byte order mark
  };
  if (f.empty() || (byte(f.front()) & 0x80) == 0) return 0;
  for (std::string_view s : kSpaces) {
    if (f.starts_with(s)) return s.size();
  }
  return 0;
}

// The checksum field read as a lenient reader reads it: up to the first NUL,
// white space trimmed, then the leading octal digits after an optional sign.
std::optional<int64_t> leadingOctal(std::string_view f) {
  f = f.substr(0, f.find('\0'));
  for (;;) {
    if (!f.empty() && jsSpace(f.front())) {
      f.remove_prefix(1);
    } else if (const size_t n = unicodeSpace(f); n > 0) {
      f.remove_prefix(n);
    } else {
      break;
    }
  }
  bool negative = false;
  if (!f.empty() && (f.front() == '+' || f.front() == '-')) {
    negative = f.front() == '-';
    f.remove_prefix(1);
  }
  int64_t x = 0;
  size_t digits = 0;
  for (char c : f) {
    if (c < '0' || c > '7') break;
    if (x > (INT64_MAX >> 3)) return std::nullopt;
    x = x << 3 | (c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return negative ? -x : x;
}

// An eight-byte base-256 number as a strict reader takes it: the first
// byte's high bit the mark, its next bit the sign.
std::optional<int64_t> strictBase256(std::string_view f) {
  const unsigned char inv = (byte(f[0]) & 0x40) != 0 ? 0xff : 0x00;
  uint64_t x = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    unsigned char c = byte(f[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    x = x << 8 | c;
  }
  return inv != 0 ? static_cast<int64_t>(~x) : static_cast<int64_t>(x);
}

// Whether a byte may stand in the checksum field of some header.
bool checksumChar(char c) { return (c >= '0' && c <= '7') || c == '\0' || c == '+' || c == '-' || jsSpace(c); }

}  // namespace

bool PassesForTarHeader(std::string_view block) {
  if (block.size() != kBlock) return false;
  // The checksum field read each way first: most blocks of text hold no
  // reading that any block could sum to, and need no sum at all.
  //
  // A strict reader: octal digits between spaces and NULs, or base-256, the
  // sum taken signed or not, as some tar programs take it.
  const std::string_view field = block.substr(148, 8);
  std::optional<int64_t> strict;
  if ((byte(field[0]) & 0x80) != 0) {
    strict = strictBase256(field);
  } else {
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
    int64_t v = 0;
    while (i < field.size() && field[i] >= '0' && field[i] <= '7') v = v << 3 | (field[i++] - '0');
    while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
    if (i == field.size()) strict = v;
  }
  // Lenient readers take the leading octal digits of eight or twelve bytes,
  // or (npm's) base-256 in twelve when the first byte is 0x80, and compare
  // the unsigned sum only.
  constexpr int64_t kLeast = 8 * ' ', kMost = 8 * ' ' + (kBlock - 8) * 255;
  std::optional<int64_t> lenient[3] = {leadingOctal(block.substr(148, 8)), leadingOctal(block.substr(148, 12)), {}};
  if (byte(block[148]) == 0x80) {
    int64_t want = 0;
    for (size_t i = 149; i < 160 && want <= kMost; ++i) want = want << 8 | byte(block[i]);
    lenient[2] = want;
  }
  bool any = strict && *strict >= kLeast && *strict <= kMost;
  for (const std::optional<int64_t>& v : lenient) any = any || (v && *v >= kLeast && *v <= kMost);
  if (!any && strict && *strict <= kMost) {
    // Only bytes with the high bit set take a signed sum below the least
    // unsigned one.
    unsigned char high = 0;
    for (size_t i = 0; i < kBlock; ++i) high |= byte(block[i]);
    any = (high & 0x80) != 0;
  }
  if (!any || allZero(block)) return false;

  // Both sums at once, the checksum field counted as eight spaces, eight
  // bytes at a time: pairs of bytes summed in four 16-bit lanes (64 words
  // of at most 2 * 255 each fit), and the bytes with the high bit counted
  // in eight 8-bit lanes (at most 64 each), which the signed sum takes 256
  // less for each.
  uint64_t lanes = 0, highs = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t w;
    std::memcpy(&w, block.data() + i, sizeof w);
    lanes += (w & 0x00ff00ff00ff00ffULL) + ((w >> 8) & 0x00ff00ff00ff00ffULL);
    highs += (w >> 7) & 0x0101010101010101ULL;
  }
  int64_t sum = static_cast<int64_t>((lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) + (lanes >> 48));
  highs = (highs & 0x00ff00ff00ff00ffULL) + ((highs >> 8) & 0x00ff00ff00ff00ffULL);
  const int64_t high = static_cast<int64_t>((highs * 0x0001000100010001ULL) >> 48);
  int64_t signedSum = sum - 256 * high;
  for (size_t i = 148; i < 156; ++i) {
    sum -= byte(block[i]);
    signedSum -= static_cast<signed char>(block[i]);
  }
  sum += 8 * ' ';
  signedSum += 8 * ' ';
  if (strict && (*strict == sum || *strict == signedSum)) return true;
  for (const std::optional<int64_t>& v : lenient) {
    if (v && *v == sum) return true;
  }
  return false;
}

BodyStart ClassifyStart(std::string_view b, bool ended) {
  if (b.size() >= 2) {
    if (byte(b[0]) == 0x1f && byte(b[1]) == 0x8b) return BodyStart::kArchive;
  } else if (!ended && (b.empty() || byte(b[0]) == 0x1f)) {
    return BodyStart::kUnknown;
  }
  // A zstd frame: no reader here unpacks one, so it is judged as an archive
  // that does not unpack.
  constexpr std::string_view kZstd = "\x28\xb5\x2f\xfd";
  if (const size_t n = std::min(b.size(), kZstd.size()); b.substr(0, n) == kZstd.substr(0, n)) {
    if (n == kZstd.size()) return BodyStart::kArchive;
    if (!ended) return BodyStart::kUnknown;
  }
  if (b.size() < kBlock) {
    if (ended) return BodyStart::kOther;
    // A checksum begins with a digit, after white space or a sign, or is
    // base-256: any other first byte rules out a header early. (What follows
    // the first digits is ignored by some readers.)
    if (b.size() > 148 && !checksumChar(b[148]) && (byte(b[148]) & 0x80) == 0) return BodyStart::kOther;
    return BodyStart::kUnknown;
  }
  const std::string_view first = b.substr(0, kBlock);
  if (!allZero(first)) return PassesForTarHeader(first) ? BodyStart::kArchive : BodyStart::kOther;
  if (b.size() < kNeed) return ended ? BodyStart::kOther : BodyStart::kUnknown;
  return PassesForTarHeader(b.substr(kBlock, kBlock)) ? BodyStart::kArchive : BodyStart::kOther;
}

std::vector<std::string> ContentCodings(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const std::string& value : headers.Values("Content-Encoding")) {
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && jsSpace(token.front())) token.remove_prefix(1);
      while (!token.empty() && jsSpace(token.back())) token.remove_suffix(1);
      std::string t(token);
      std::transform(t.begin(), t.end(), t.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
      if (!t.empty() && t != "identity") out.push_back(std::move(t));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

BodySniffer::BodySniffer(const http::Headers& headers) {
  const std::vector<std::string> codings = ContentCodings(headers);
  if (codings.empty()) return;
  if (codings.size() > 1) {
    undecodable("stacked Content-Encoding \"" + headers.Get("Content-Encoding") + "\"");
    return;
  }
  const std::string& c = codings.front();
  if (const std::optional<http::ContentDecoder::Coding> coding = http::ContentDecoder::Named(c)) {
    decoder_ = std::make_unique<http::ContentDecoder>(*coding);
  } else {
    undecodable("unknown Content-Encoding \"" + c + "\"");
  }
}

BodySniffer::~BodySniffer() = default;

void BodySniffer::undecodable(std::string why) {
  verdict_ = Verdict::kUndecodable;
  problem_ = std::move(why);
}

BodySniffer::Verdict BodySniffer::Feed(std::string_view raw, bool ended) {
  if (verdict_ != Verdict::kUndecided) return verdict_;
  // Only the window is read, so that the verdict never depends on how the
  // body came in pieces.
  raw = raw.substr(0, kWindow - std::min(kWindow, raw_));
  raw_ += raw.size();
  if (ended && raw_ == 0) return verdict_ = Verdict::kOther;  // no body at all
  bool complete = ended;
  if (decoder_) {
    // Only as much is decoded as a decision needs.
    const bool decoded = decoder_->Pour(
        raw,
        [this](std::string_view out) {
          start_.append(out);
          return start_.size() < kNeed;
        },
        kNeed - std::min(kNeed - 1, start_.size()));
    if (!decoded) {
      // What decoded before the fault may tell already, as it would have
      // had the body come in smaller pieces.
      switch (ClassifyStart(start_, false)) {
        case BodyStart::kArchive:
          return verdict_ = Verdict::kArchive;
        case BodyStart::kOther:
          return verdict_ = Verdict::kOther;
        case BodyStart::kUnknown:
          break;
      }
      undecodable("the body does not decode as its Content-Encoding says");
      return verdict_;
    }
    complete = decoder_->Finished() || ended;
  } else if (start_.empty()) {
    // Mostly the first piece decides: no copy of it is needed.
    const BodyStart first = ClassifyStart(raw, complete);
    if (first != BodyStart::kUnknown) return verdict_ = first == BodyStart::kArchive ? Verdict::kArchive : Verdict::kOther;
    start_.assign(raw);
  } else {
    start_.append(raw.substr(0, kNeed - std::min(kNeed, start_.size())));
  }
  switch (ClassifyStart(start_, complete)) {
    case BodyStart::kArchive:
      return verdict_ = Verdict::kArchive;
    case BodyStart::kOther:
      return verdict_ = Verdict::kOther;
    case BodyStart::kUnknown:
      break;
  }
  if (raw_ >= kWindow) undecodable("the body's start does not appear within its first bytes");
  return verdict_;
}

BlockScan::BlockScan(const http::Headers& headers) {
  const std::vector<std::string> codings = ContentCodings(headers);
  if (codings.empty()) return;
  const std::string& c = codings.front();
  if (codings.size() > 1) {
    clean_ = false;
    problem_ = "stacked Content-Encoding \"" + headers.Get("Content-Encoding") + "\"";
  } else if (const std::optional<http::ContentDecoder::Coding> coding = http::ContentDecoder::Named(c)) {
    decoder_ = std::make_unique<http::ContentDecoder>(*coding);
  } else {
    clean_ = false;
    problem_ = "unknown Content-Encoding \"" + c + "\"";
  }
}

BlockScan::~BlockScan() = default;

bool BlockScan::Clean(std::string_view raw) {
  if (!clean_ || raw.empty()) return clean_;
  if (!decoder_) return blocks(raw);
  const bool decoded = decoder_->Pour(raw, [this](std::string_view out) { return blocks(out); });
  if (!decoded && clean_) {
    clean_ = false;
    problem_ = "the body stops decoding as its Content-Encoding says, at byte " + std::to_string(offset_ + partialSize_);
  }
  return clean_;
}

bool BlockScan::blocks(std::string_view in) {
  if (partialSize_ > 0) {
    const size_t take = std::min(kBlock - partialSize_, in.size());
    std::copy_n(in.data(), take, partial_ + partialSize_);
    partialSize_ += take;
    in.remove_prefix(take);
    if (partialSize_ < kBlock) return true;
    partialSize_ = 0;
    if (header(partial_)) return false;
  }
  for (; in.size() >= kBlock; in.remove_prefix(kBlock)) {
    if (header(in.data())) return false;
  }
  std::copy_n(in.data(), in.size(), partial_);
  partialSize_ = in.size();
  return true;
}

bool BlockScan::header(const char* block) {
  // Most blocks of text or other data are ruled out by the first byte of
  // the checksum field: npm's reader wants a digit there, or white space, a
  // sign, a byte of a longer UTF-8 space, or the base-256 mark.
  const unsigned char c = byte(block[148]);
  const bool may = (c >= '0' && c <= '7') || c == ' ' || (c >= '\t' && c <= '\r') || c == '+' || c == '-' || c >= 0x80;
  if (may && PassesForTarHeader(std::string_view(block, kBlock))) {
    clean_ = false;
    problem_ = "a tar header at byte " + std::to_string(offset_) + " of the body, after data that is not one";
    return true;
  }
  offset_ += kBlock;
  return false;
}

namespace {

// Holds the body until its start tells; then, as it streams on, shows each
// piece to a BlockScan before the client gets it.
class Watch final : public http::BodyWatch {
 public:
  Watch(const http::Headers& headers, std::string path) : sniffer_(headers), scan_(headers), path_(std::move(path)) {}
  Say Look(std::string_view bytes, bool ended) override {
    const bool clean = scan_.Clean(bytes);
    if (passing_) {
      if (clean) return Say::kPass;
      log::Line("proxy: cut off " + path_ + ": " + scan_.problem());
      return Say::kCut;
    }
    // Nothing has gone out yet: the handler refuses it whole.
    if (!clean) return Say::kDivert;
    switch (sniffer_.Feed(bytes, ended)) {
      case BodySniffer::Verdict::kUndecided:
        return Say::kMore;
      case BodySniffer::Verdict::kOther:
        passing_ = true;
        return Say::kPass;
      case BodySniffer::Verdict::kArchive:
      case BodySniffer::Verdict::kUndecodable:
        break;
    }
    return Say::kDivert;
  }

 private:
  BodySniffer sniffer_;
  BlockScan scan_;
  std::string path_;
  bool passing_ = false;
};

}  // namespace

std::unique_ptr<http::BodyWatch> ArchiveWatch(int status, const http::Headers& headers, std::string path) {
  if (!DownloadStatus(status)) return nullptr;
  return std::make_unique<Watch>(headers, std::move(path));
}

}  // namespace quenlatch::proxy
