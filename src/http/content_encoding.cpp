#include "http/content_encoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace quenlatch::http {
namespace {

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

std::optional<std::string> unbrotli(std::string_view in, size_t limit, bool* cut) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const uint8_t* next = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail = in.size();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[64 * 1024];
  while (out.size() <= limit && rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* to = buf;
    size_t room = sizeof buf;
    rc = BrotliDecoderDecompressStream(st, &avail, &next, &room, &to, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - room);
  }
  BrotliDecoderDestroyInstance(st);
  const bool over = out.size() > limit;
  // Cut at the limit, the rest unread: what was decoded so far stands.
  if (!over && rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  if (cut != nullptr) *cut = over;
  if (over) out.resize(limit);
  return out;
}

}  // namespace

std::optional<std::string> DecodeContent(std::string_view body, const std::string& encoding, size_t limit,
                                         bool* cut) {
  std::string e = encoding;
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  e.erase(0, e.find_first_not_of(" \t"));
  e.erase(e.find_last_not_of(" \t") + 1);
  if (e == "gzip" || e == "x-gzip") return inflateAll(body, 16 + MAX_WBITS, limit, cut);
  if (e == "deflate" || e == "x-deflate") {
    // The standard says zlib-wrapped; some servers send it raw.
    if (auto zlibbed = inflateAll(body, MAX_WBITS, limit, cut)) return zlibbed;
    return inflateAll(body, -MAX_WBITS, limit, cut);
  }
  if (e == "br") return unbrotli(body, limit, cut);
  return std::nullopt;
}

}  // namespace quenlatch::http
