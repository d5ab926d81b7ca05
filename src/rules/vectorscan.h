#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlatch::rules {

// A list of rule patterns (RE2 syntax, Latin-1) compiled into one Vectorscan
// block-mode database. The database is shared read-only; each concurrent
// Match borrows a scratch space of its own from a free list, so there are
// never more scratch spaces than threads matching at once.
class VectorscanSet {
 public:
  // What a scan reports: whether each pattern occurs (Match), or where its
  // matches start (Spans).
  enum class Report { kFirst, kEvery };

  // The set for these patterns, compiled once per process. Null when
  // Vectorscan was not built in, a pattern has no faithful rewrite, or
  // compiling failed: the caller then matches with RE2.
  static std::shared_ptr<const VectorscanSet> For(const std::vector<std::string_view>& patterns,
                                                  Report report = Report::kFirst);

  // Whether Vectorscan is part of this build.
  static bool Available();

  // A set's database as Vectorscan serializes it, and a key naming the
  // expressions and flags it was compiled from.
  struct Serialized {
    std::string key;
    std::string bytes;
  };
  std::optional<Serialized> Serialize() const;

  // Offers a database compiled ahead of time (see app/prebuild_hs.cpp) to
  // the sets this process compiles later: one whose expressions and flags
  // give the same key is loaded instead of compiled, unless it does not
  // load on this processor or library. The bytes must outlive the process.
  static void AddPrebuilt(std::string_view key, std::string_view bytes);

  ~VectorscanSet();
  VectorscanSet(const VectorscanSet&) = delete;
  VectorscanSet& operator=(const VectorscanSet&) = delete;

  // For each pattern, whether it occurs in content; nothing when the scan
  // itself failed (no memory for a scratch space, a text too long).
  std::optional<std::vector<bool>> Match(std::string_view content) const;

  // Where matches of one pattern start. A kEvery set searches each
  // pattern's LeastForm, which starts matches where the pattern does; a
  // span is one of its matches, [begin, end) with begin the leftmost start
  // of a match ending at end, or several of them that overlap, merged into
  // one from the first begin to the last end.
  struct Span {
    uint32_t pattern;
    uint32_t begin;
    uint32_t end;
  };

  // For a kEvery set: the spans of every pattern in content, in no fixed
  // order. A pattern occurs in content when it has a span. Nothing when
  // the scan failed, as for Match.
  std::optional<std::vector<Span>> Spans(std::string_view content) const;
  // The same into out, whose memory is reused; false when the scan failed.
  bool Spans(std::string_view content, std::vector<Span>& out) const;

  // Whether Spans gives every match of a pattern. For the others it gives
  // one span, {0, end of a match}, when they occur.
  bool EveryMatch(size_t pattern) const;

  // For a pattern whose least form is one byte class repeated (see
  // LeastForm), the bytes of that class: each of its spans is then a whole
  // run of them, up to the first byte outside. Null for the others.
  const std::array<bool, 256>* RunClass(size_t pattern) const;

  struct Impl;

 private:
  explicit VectorscanSet(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlatch::rules
