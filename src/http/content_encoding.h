#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenlatch::http {

// Undoes one Content-Encoding as npm's client does, a piece at a time:
// gzip read on past a member's end as Node reads it (another member
// follows, unless a zero byte does: then the rest is padding), deflate with
// or without its zlib header (told by the first byte, as the client tells
// it), and br. What follows the end of the coded stream is dropped.
class ContentDecoder {
 public:
  enum class Coding { kGzip, kDeflate, kBrotli };
  static constexpr size_t kPiece = 16 * 1024;

  // The coding a Content-Encoding token names (any case, white space
  // around it), when it is one this decodes.
  static std::optional<Coding> Named(std::string_view token);

  explicit ContentDecoder(Coding coding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes raw, handing what it yields to sink (bool(std::string_view)) in
  // pieces of at most `piece` bytes, until sink returns false: the rest of
  // raw is then left undecoded. False when raw does not decode.
  template <class Sink>
  bool Pour(std::string_view raw, Sink&& sink, size_t piece = kPiece) {
    using S = std::remove_reference_t<Sink>;
    return pour(raw, piece, [](void* s, std::string_view out) { return static_cast<bool>((*static_cast<S*>(s))(out)); },
                const_cast<void*>(static_cast<const void*>(std::addressof(sink))));
  }

  // The coded stream has ended: nothing more will be decoded.
  bool Finished() const;
  // The input so far is a whole coded stream (for gzip, whole members).
  bool Complete() const;

 private:
  struct State;
  bool pour(std::string_view raw, size_t piece, bool (*sink)(void*, std::string_view), void* ctx);
  std::unique_ptr<State> s_;
};

// The body with a gzip, deflate or br Content-Encoding undone, at most limit
// bytes of it; nothing when the encoding is another one or the body does
// not decode. *cut, when given, tells whether the decoded body went on past
// the limit.
std::optional<std::string> DecodeContent(std::string_view body, const std::string& encoding, size_t limit,
                                         bool* cut = nullptr);

}  // namespace quenlatch::http
