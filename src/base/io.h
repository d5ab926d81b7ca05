#pragma once

#include <string_view>

namespace quenlatch::io {

// Writes all of data to the descriptor, retrying short writes and EINTR.
// Returns false when the descriptor refused (a closed pipe, a full disk).
bool WriteAll(int fd, std::string_view data);

inline bool Stdout(std::string_view data) { return WriteAll(1, data); }
inline bool Stderr(std::string_view data) { return WriteAll(2, data); }

}  // namespace quenlatch::io

#include <cstddef>

#include "base/error.h"

namespace quenlatch::io {

// A stream of bytes read in pieces.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 only at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A reader over bytes held in memory, which must outlive it.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// The errors of a stream that ends too early, and of one that ends where
// it may.
Error UnexpectedEOF();
Error EndOfStream();

}  // namespace quenlatch::io
