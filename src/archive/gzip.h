#pragma once

#include <zlib.h>

#include <memory>

#include "base/io.h"

namespace quenlatch::archive {

// Decompresses a gzip stream on demand. Concatenated members read as one
// stream, as gzip(1) does.
class GzipReader final : public io::Reader {
 public:
  // Reads and checks the first member's header at once: an empty source is
  // "EOF", anything but gzip an invalid header.
  static Result<std::unique_ptr<GzipReader>> Open(io::Reader& in);
  ~GzipReader() override;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit GzipReader(io::Reader& in);
  // More compressed input; false at the end of the source.
  Result<bool> refill();
  Error zlibError(int rc) const;

  io::Reader& in_;
  z_stream z_{};
  gz_header header_{};
  bool memberEnded_ = false;  // the current member's trailer has been read
  bool ended_ = false;        // the last member ended and nothing follows
  char inbuf_[64 * 1024];
};

}  // namespace quenlatch::archive
