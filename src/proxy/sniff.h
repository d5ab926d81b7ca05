#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/content_encoding.h"
#include "http/headers.h"
#include "http/server.h"

// npm unpacks whatever a download URL answers, whatever its path, status
// and Content-Type say; so whether an answer is an archive is decided by
// its first bytes, with its Content-Encoding undone as npm undoes it.
namespace quenlatch::proxy {

// What the start of a body (its Content-Encoding undone) shows.
enum class BodyStart {
  kUnknown,  // too few bytes yet
  kArchive,  // a gzip stream or a tar archive
  kOther,
};

// Classifies the first bytes of a body; ended when they are all of it. A
// gzip stream is its two magic bytes (a zstd frame its four: npm's unpacker
// takes those too where Node can read them); a tar archive is a first
// header whose checksum a tar reader accepts (with or without the ustar
// magic), after a single zero block at most, which the unpacker npm uses
// passes over.
BodyStart ClassifyStart(std::string_view bytes, bool ended);

// Whether a 512-byte block passes for a tar header with any reader we know
// of: a strict one (octal digits between spaces and NULs, the sum taken
// signed or not), or one that reads the checksum as its leading octal digits
// and ignores what follows them (npm's, and so ours, reads twelve bytes, as
// UTF-8, after any white space JavaScript knows, or as a base-256 number).
bool PassesForTarHeader(std::string_view block);

// The codings of an answer's Content-Encoding, in the order they were
// applied, lower-cased; "identity" and empty ones are left out.
std::vector<std::string> ContentCodings(const http::Headers& headers);

// Watches the first bytes of an answer's body until it can tell whether the
// body is an archive. The codings npm undoes (gzip, deflate, br) are undone
// here as far as needed; a body it cannot read (an unknown or stacked
// coding, one that does not decode, or one whose start does not appear
// within kWindow bytes) is kUndecodable.
class BodySniffer {
 public:
  enum class Verdict { kUndecided, kArchive, kOther, kUndecodable };
  static constexpr size_t kWindow = 64 * 1024;

  explicit BodySniffer(const http::Headers& headers);
  ~BodySniffer();
  BodySniffer(const BodySniffer&) = delete;
  BodySniffer& operator=(const BodySniffer&) = delete;

  // The next raw bytes of the body; ended when no more follow.
  Verdict Feed(std::string_view raw, bool ended);
  Verdict verdict() const { return verdict_; }
  // Why the body is kUndecodable, for the refusal.
  const std::string& problem() const { return problem_; }

 private:
  void undecodable(std::string why);

  std::unique_ptr<http::ContentDecoder> decoder_;  // null for an identity body
  std::string start_;                 // the decoded start, as much as a decision needs
  size_t raw_ = 0;                    // raw bytes seen
  Verdict verdict_ = Verdict::kUndecided;
  std::string problem_;
};

// npm's unpacker, not in strict mode, passes over any block that is not a
// valid header and reads on: a body that does not start as an archive may
// still hold one further on, at a multiple of 512 bytes. BlockScan looks at
// every such block of a body, its Content-Encoding undone as the client
// undoes it, as the body streams by; a piece must be shown to it before it
// is sent, and a piece it finds a header in must never be.
class BlockScan {
 public:
  // Codings as BodySniffer reads them; one it cannot read finds nothing
  // clean.
  explicit BlockScan(const http::Headers& headers);
  ~BlockScan();
  BlockScan(const BlockScan&) = delete;
  BlockScan& operator=(const BlockScan&) = delete;

  // The next raw bytes of the body: false when they complete a block that
  // passes for a tar header, or stop decoding (what the client would make
  // of the rest is unknown); false from then on.
  bool Clean(std::string_view raw);
  // Why the body is not clean, for the log.
  const std::string& problem() const { return problem_; }

 private:
  bool blocks(std::string_view decoded);
  bool header(const char* block);

  std::unique_ptr<http::ContentDecoder> decoder_;  // null for an identity body
  char partial_[512];                 // a block begun, not yet complete
  size_t partialSize_ = 0;
  uint64_t offset_ = 0;  // of the next block, in the decoded body
  bool clean_ = true;
  std::string problem_;
};

// Whether an answer to a GET is one npm takes as a download: any 2xx.
inline bool DownloadStatus(int status) { return status >= 200 && status < 300; }

// The relay's watch over an answer to a GET: a download's body is held
// until its start is known; an archive, or a body that cannot be read,
// goes to the handler to be judged or refused. A body that streams on is
// watched to its end, and cut off before a tar header in it reaches the
// client (logged with the path). Null for other statuses.
std::unique_ptr<http::BodyWatch> ArchiveWatch(int status, const http::Headers& headers, std::string path);

}  // namespace quenlatch::proxy
