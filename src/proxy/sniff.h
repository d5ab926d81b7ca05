#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// gzip stream is its two magic bytes; a tar archive is a first header whose
// checksum a tar reader accepts (with or without the ustar magic), after a
// single zero block at most, which the unpacker npm uses passes over.
BodyStart ClassifyStart(std::string_view bytes, bool ended);

// Whether a 512-byte block passes for a tar header with any reader we know
// of: ours, or one that reads the checksum as its leading octal digits and
// ignores what follows them.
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
  struct Decoder;
  void undecodable(std::string why);

  std::unique_ptr<Decoder> decoder_;  // null for an identity body
  std::string start_;                 // the decoded start, as much as a decision needs
  size_t raw_ = 0;                    // raw bytes seen
  Verdict verdict_ = Verdict::kUndecided;
  std::string problem_;
};

// Whether an answer to a GET is one npm takes as a download: any 2xx.
inline bool DownloadStatus(int status) { return status >= 200 && status < 300; }

// The relay's watch over an answer to a GET: a download's body is held
// until its start is known; an archive, or a body that cannot be read,
// goes to the handler to be judged or refused. Null for other statuses.
std::unique_ptr<http::BodyWatch> ArchiveWatch(int status, const http::Headers& headers);

}  // namespace quenlatch::proxy
