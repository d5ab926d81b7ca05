/*
 * Builds compressed bodies for tests. Deflate hands Compress zlib's window bits, negative for raw
 * deflate and positive for the zlib wrapper, and Brotli encodes in one call into a buffer sized to
 * the encoder's bound, then trims it to the encoded length.
 */
#include "support/encodings.h"

#include "support/tarball.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace quenlatch::testing {

std::string Deflate(const std::string& data, bool raw) { return Compress(data, raw ? -MAX_WBITS : MAX_WBITS); }

std::string Brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The bound is 0 when the input is too large for the encoder to bound, so a guessed size is used
  // instead.
  std::string out(size == 0 ? data.size() + 1024 : size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli");
  // BrotliEncoderCompress took the buffer size in size and wrote back the encoded length.
  out.resize(size);
  return out;
}

}  // namespace quenlatch::testing
