/*
 * Decodes one Content-Encoding incrementally. The zlib or Brotli state lives behind a pointer, so
 * each Pour resumes where the last one stopped and hands output to a sink in bounded pieces. The
 * Brotli decoder is created on the first pour. zlib is set up on the first non-empty input, with
 * window bits chosen from the coding and the first byte. Once the coded stream ends, Finished
 * holds and later input is ignored. DecodeContent runs one decoder over a whole body under a byte
 * limit.
 */
#include "http/content_encoding.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace quenlatch::http {

// Both library states are made lazily, so the destructor frees only what pour actually created.
struct ContentDecoder::State {
  explicit State(Coding c) : coding(c) {}
  ~State() {
    if (zlibReady) inflateEnd(&z);
    if (brotli != nullptr) BrotliDecoderDestroyInstance(brotli);
  }

  Coding coding;
  z_stream z{};
  bool zlibReady = false;
  BrotliDecoderState* brotli = nullptr;
  bool finished = false;     // the coded stream has ended
  bool memberEnded = false;  // a gzip member has ended with the input so far
};

// Spaces and tabs are trimmed and ASCII is lower-cased, so " X-Gzip " gives kGzip, while a list
// such as "gzip, br" matches nothing.
std::optional<ContentDecoder::Coding> ContentDecoder::Named(std::string_view token) {
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  std::string t(token);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (t == "gzip" || t == "x-gzip") return Coding::kGzip;
  if (t == "deflate" || t == "x-deflate") return Coding::kDeflate;
  if (t == "br") return Coding::kBrotli;
  return std::nullopt;
}

ContentDecoder::ContentDecoder(Coding coding) : s_(std::make_unique<State>(coding)) {}
ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::Finished() const { return s_->finished; }
// Also true at a gzip member boundary, since a gzip body may end after any whole member.
bool ContentDecoder::Complete() const { return s_->finished || s_->memberEnded; }

bool ContentDecoder::pour(std::string_view raw, size_t piece, bool (*sink)(void*, std::string_view), void* ctx) {
  State& s = *s_;
  if (s.finished) return true;
  // Kept within 1..kPiece because the output buffers below hold kPiece bytes; with 0 no round
  // could yield output.
  piece = std::clamp<size_t>(piece, 1, kPiece);
  if (s.coding == Coding::kBrotli) {
    if (s.brotli == nullptr) s.brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (s.brotli == nullptr) return false;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(raw.data());
    size_t availIn = raw.size();
    for (;;) {
      uint8_t buf[kPiece];
      uint8_t* next = buf;
      size_t availOut = piece;
      // Each round fills at most piece bytes; the loop goes round again while the decoder still
      // has output pending.
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(s.brotli, &availIn, &in, &availOut, &next, nullptr);
      const size_t got = piece - availOut;
      // A sink's refusal returns true: stopping is not a decode failure, and the rest of raw is
      // left unread.
      if (got > 0 && !sink(ctx, std::string_view(reinterpret_cast<char*>(buf), got))) return true;
      if (rc == BROTLI_DECODER_RESULT_ERROR) return false;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        s.finished = true;
        return true;
      }
      // All of raw has been consumed; the state carries over to the next call.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  // An empty raw never reaches zlib, so raw[0] below always exists.
  while (!raw.empty()) {
    if (!s.zlibReady) {
      // As npm's client tells a zlib header from a raw deflate stream.
      const int bits = s.coding == Coding::kGzip                                     ? 16 + MAX_WBITS
                       : (static_cast<unsigned char>(raw[0]) & 0x0f) == 8 ? MAX_WBITS
                                                                                      : -MAX_WBITS;
      if (inflateInit2(&s.z, bits) != Z_OK) return false;
      s.zlibReady = true;
    }
    if (s.memberEnded) {
      // Node reads what follows a gzip member as another one, unless it
      // begins with a zero byte: then it is padding, and the rest too.
      if (raw.front() == '\0') {
        s.finished = true;
        return true;
      }
      // The reset keeps the window bits, so the next member is read with its own gzip header.
      if (inflateReset(&s.z) != Z_OK) return false;
      s.memberEnded = false;
    }
    // next_in is set again on every pass, so the stream never points into a previous call's
    // buffer.
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    s.z.avail_in = static_cast<uInt>(raw.size());
    for (;;) {
      char buf[kPiece];
      s.z.next_out = reinterpret_cast<Bytef*>(buf);
      s.z.avail_out = static_cast<uInt>(piece);
      const int rc = inflate(&s.z, Z_NO_FLUSH);
      const size_t got = piece - s.z.avail_out;
      if (got > 0 && !sink(ctx, std::string_view(buf, got))) return true;
      // A deflate stream is whole here; after a gzip member, another member or padding may follow,
      // so the outer loop examines what is left.
      if (rc == Z_STREAM_END) {
        if (s.coding != Coding::kGzip) {
          s.finished = true;
          return true;
        }
        s.memberEnded = true;
        break;
      }
      // With no input left, Z_BUF_ERROR is zlib asking for more, not a corrupt stream.
      if (rc == Z_BUF_ERROR && s.z.avail_in == 0) return true;  // more input needed
      if (rc != Z_OK) return false;
      // Input used up with output room to spare: inflate has nothing more to give until more bytes
      // come.
      if (s.z.avail_in == 0 && s.z.avail_out > 0) return true;
    }
    // Drops what inflate consumed: with 100 bytes given and avail_in 30, 70 are removed and the 30
    // after the member are examined next.
    raw.remove_prefix(raw.size() - s.z.avail_in);
  }
  return true;
}

std::optional<std::string> DecodeContent(std::string_view body, const std::string& encoding, size_t limit,
                                         bool* cut) {
  const std::optional<ContentDecoder::Coding> coding = ContentDecoder::Named(encoding);
  if (!coding) return std::nullopt;
  ContentDecoder d(*coding);
  std::string out;
  bool over = false;
  // The sink appends only what fits: limit 1000, out at 900 and a 512-byte piece give room 100, so
  // 100 bytes are kept, over is set and decoding stops.
  const bool decoded = d.Pour(body, [&](std::string_view piece) {
    const size_t room = limit - std::min(limit, out.size());
    out.append(piece.substr(0, room));
    over = piece.size() > room;
    return !over;
  });
  // Cut at the limit, the rest unread: what was decoded so far stands.
  if (!over && (!decoded || !d.Complete())) return std::nullopt;
  if (cut != nullptr) *cut = over;
  return out;
}

}  // namespace quenlatch::http
