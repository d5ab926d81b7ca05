/*
 * Turns an io::Reader of gzip data into an io::Reader of the inflated bytes, using zlib. Open
 * parses the first member's header before returning, so input that is not gzip fails there. Read
 * then inflates on demand, refilling a fixed input buffer from the source. After each member ends,
 * Read starts a fresh one, until the source is exhausted.
 */
#include "archive/gzip.h"

namespace quenlatch::archive {

GzipReader::GzipReader(io::Reader& in) : in_(in) {}

GzipReader::~GzipReader() { inflateEnd(&z_); }

Error GzipReader::zlibError(int rc) const {
  if (rc == Z_DATA_ERROR && z_.msg != nullptr && std::string_view(z_.msg) == "incorrect header check") {
    return Error("invalid header");
  }
  return Error(z_.msg != nullptr ? z_.msg : "corrupt input");
}

Result<bool> GzipReader::refill() {
  Result<size_t> n = in_.Read(inbuf_, sizeof inbuf_);
  if (!n) return n.error();
  z_.next_in = reinterpret_cast<Bytef*>(inbuf_);
  z_.avail_in = static_cast<uInt>(*n);
  return *n > 0;
}

Result<std::unique_ptr<GzipReader>> GzipReader::Open(io::Reader& in) {
  std::unique_ptr<GzipReader> g(new GzipReader(in));
  // 16 + MAX_WBITS makes zlib accept only a gzip wrapper, with the largest window.
  if (inflateInit2(&g->z_, 16 + MAX_WBITS) != Z_OK) return Error("cannot initialise zlib");
  inflateGetHeader(&g->z_, &g->header_);
  // Inflate with no room for output: zlib parses the header and stops.
  Bytef none = 0;
  bool any = false;
  while (g->header_.done == 0) {
    if (g->z_.avail_in == 0) {
      Result<bool> more = g->refill();
      if (!more) return more.error();
      // A source with no bytes at all reports end of stream; one that stops inside the header is
      // truncated.
      if (!*more) return any ? io::UnexpectedEOF() : io::EndOfStream();
      any = true;
    }
    g->z_.next_out = &none;
    g->z_.avail_out = 0;
    int rc = inflate(&g->z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) g->memberEnded_ = true;  // an empty member: header, nothing, trailer
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return g->zlibError(rc);
  }
  return g;
}

Result<size_t> GzipReader::Read(char* buf, size_t n) {
  if (ended_ || n == 0) return size_t{0};
  z_.next_out = reinterpret_cast<Bytef*>(buf);
  z_.avail_out = static_cast<uInt>(n);
  // Loops until at least one byte is produced, since a result of zero would read as the end of the
  // data.
  while (z_.avail_out == n) {
    if (memberEnded_) {
      // Another member may follow; the source's end is the stream's end.
      if (z_.avail_in == 0) {
        Result<bool> more = refill();
        if (!more) return more.error();
        if (!*more) {
          ended_ = true;
          break;
        }
      }
      // Reset keeps the allocated state and readies it for the next member's header.
      inflateReset(&z_);
      memberEnded_ = false;
    }
    if (z_.avail_in == 0) {
      Result<bool> more = refill();
      if (!more) return more.error();
      if (!*more) return io::UnexpectedEOF();  // inside a member
    }
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return zlibError(rc);
    }
  }
  return n - z_.avail_out;
}

}  // namespace quenlatch::archive
