#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace quenlatch::archive {

// A stream of bytes read in pieces.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 only at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A source over bytes held in memory, which must outlive it.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// The errors of a stream that ends too early, and of one that ends where
// it may.
Error UnexpectedEOF();
Error EndOfStream();

}  // namespace quenlatch::archive
