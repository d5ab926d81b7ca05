/*
 * Decodes an HTTP response body sent as gzip or deflate, up to a byte limit, and reports through
 * cut whether output was dropped. The names gzip, x-gzip and deflate are matched without regard to
 * case or surrounding blanks. Any other encoding, identity included, gives nothing.
 */
#include "proxy/content_encoding.h"

#include <zlib.h>

#include <algorithm>

namespace quenlatch::proxy {
namespace {

// windowBits above 15 means gzip. Inflation stops once out reaches limit. Example: with limit 100,
// the first 64 KiB chunk ends the loop, cut is set and out is trimmed to 100.
std::optional<std::string> inflateAll(std::string_view in, int windowBits, size_t limit, bool* cut) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Input left after a gzip stream's end is read as another gzip member.
    if (rc == Z_STREAM_END && z.avail_in > 0 && windowBits > 15) {
      inflateReset(&z);  // another gzip member
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_OK) return std::nullopt;
  if (cut != nullptr)
    *cut = out.size() > limit || (out.size() == limit && (rc != Z_STREAM_END || z.avail_in > 0));
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

std::optional<std::string> decodeContent(std::string_view body, const std::string& encoding, size_t limit,
                                         bool* cut) {
  std::string e = encoding;
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  e.erase(0, e.find_first_not_of(" \t"));
  e.erase(e.find_last_not_of(" \t") + 1);
  if (e == "gzip" || e == "x-gzip") return inflateAll(body, 16 + MAX_WBITS, limit, cut);
  if (e == "deflate") {
    // The standard says zlib-wrapped; some servers send it raw.
    if (auto zlibbed = inflateAll(body, MAX_WBITS, limit, cut)) return zlibbed;
    return inflateAll(body, -MAX_WBITS, limit, cut);
  }
  return std::nullopt;
}

}  // namespace quenlatch::proxy
