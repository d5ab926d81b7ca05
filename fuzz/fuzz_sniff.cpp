// Arbitrary bodies, under each Content-Encoding the proxy reads, through
// the sniffer that decides whether an answer is an archive: however the
// body is cut into pieces, an archive is an archive, and a start decided
// early stays decided when the whole body is seen. The block scan of a
// body that streams on finds a tar header, or not, however the body is
// cut, and where an identity body holds one, at the same byte.
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/sniff.h"

namespace {

using quenlatch::proxy::BodySniffer;

BodySniffer::Verdict sniff(const quenlatch::http::Headers& h, std::string_view body, size_t piece) {
  BodySniffer s(h);
  for (size_t at = 0; at < body.size() && s.verdict() == BodySniffer::Verdict::kUndecided; at += piece) {
    s.Feed(body.substr(at, piece), false);
  }
  return s.Feed("", true);
}

struct Scanned {
  bool clean;
  std::string problem;
};

Scanned scan(const quenlatch::http::Headers& h, std::string_view body, size_t piece) {
  quenlatch::proxy::BlockScan s(h);
  bool clean = true;
  for (size_t at = 0; at < body.size() && clean; at += piece) clean = s.Clean(body.substr(at, piece));
  return {clean, s.problem()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlatch;
  if (size < 2) return 0;
  static const char* const kCodings[] = {"", "gzip", "deflate", "br", "gzip, br", "zstd"};
  http::Headers h;
  if (const char* c = kCodings[data[0] % 6]; *c != '\0') h.Add("Content-Encoding", c);
  const size_t piece = 1 + data[1] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  // A coded body that turns corrupt may be refused in one cutting and let
  // through (as what it began as) in another, as a decoder may hold back
  // what it decoded; never is it an archive in one and not in another.
  const BodySniffer::Verdict whole = sniff(h, body, body.size() + 1);
  const BodySniffer::Verdict parts = sniff(h, body, piece);
  const auto archive = [](BodySniffer::Verdict v) { return v == BodySniffer::Verdict::kArchive; };
  const auto other = [](BodySniffer::Verdict v) { return v == BodySniffer::Verdict::kOther; };
  if ((archive(whole) && other(parts)) || (other(whole) && archive(parts))) std::abort();
  if (h.empty() && whole != parts) std::abort();

  const Scanned scanWhole = scan(h, body, body.size() + 1);
  const Scanned scanParts = scan(h, body, piece);
  if (scanWhole.clean != scanParts.clean) std::abort();
  if (h.empty() && scanWhole.problem != scanParts.problem) std::abort();

  if (h.empty()) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{200}, size_t{512}, size_t{1023}}) {
      if (n > body.size()) break;
      const proxy::BodyStart early = proxy::ClassifyStart(body.substr(0, n), false);
      if (early != proxy::BodyStart::kUnknown && early != proxy::ClassifyStart(body, true)) std::abort();
    }
  }
  return 0;
}
