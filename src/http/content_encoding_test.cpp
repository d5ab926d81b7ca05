/*
 * Checks DecodeContent against a table of encodings, trailing bytes and limits. It also checks
 * that feeding the streaming decoder in chunks gives the same bytes as the whole body, across
 * several input and output piece sizes. The sample text is deterministic, and the Gzip, Deflate
 * and Brotli helpers from test support encode it.
 */
#include "http/content_encoding.h"

#include <gtest/gtest.h>

#include "support/encodings.h"
#include "support/tarball.h"

namespace quenlatch::http {
namespace {

// Lines are added until size is reached, so the result can exceed size by up to one line.
std::string sample(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 100003) + "\n";
  return s;
}

TEST(ContentEncoding, DecodesWholeBodiesAsNpmsClientDoes) {
  const std::string data = sample(100000);
  const std::string gz = testing::Gzip(data);
  struct Row {
    std::string what, encoding, body;
    std::optional<std::string> want;
    // SIZE_MAX by default, so only rows that set a limit can be cut.
    size_t limit = SIZE_MAX;
    bool cut = false;
  };
  const std::vector<Row> rows = {
      {"gzip", "gzip", gz, data},
      {"named otherwise", " X-Gzip ", gz, data},
      {"two members", "gzip", testing::Gzip("ab") + testing::Gzip("cd"), "abcd"},
      // Node stops at a zero byte after a member: the rest is padding.
      {"zero padding after a member", "gzip", gz + std::string(8, '\0') + "junk", data},
      {"junk after a member", "gzip", gz + "junk", std::nullopt},
      {"cut short", "gzip", gz.substr(0, gz.size() - 10), std::nullopt},
      {"empty", "gzip", "", std::nullopt},
      {"zlib deflate", "deflate", testing::Deflate(data), data},
      {"raw deflate", "x-deflate", testing::Deflate(data, true), data},
      {"br", "br", testing::Brotli(data), data},
      {"br cut short", "br", testing::Brotli(data).substr(0, 20), std::nullopt},
      {"unknown", "zstd", gz, std::nullopt},
      {"stacked", "gzip, br", gz, std::nullopt},
      {"past the limit", "gzip", gz, data.substr(0, 1000), 1000, true},
      {"past the limit, then junk", "gzip", gz + "junk", data.substr(0, 1000), 1000, true},
      {"exactly the limit", "br", testing::Brotli(data), data, data.size(), false},
  };
  for (const Row& row : rows) {
    // cut starts as the opposite of the expected value, so a passing check shows that
    // DecodeContent wrote it.
    bool cut = !row.cut;
    std::optional<std::string> got = DecodeContent(row.body, row.encoding, row.limit, &cut);
    EXPECT_EQ(got.has_value(), row.want.has_value()) << row.what;
    // Contents and cut are compared only when both sides decoded; a difference in presence is
    // already reported above.
    if (got && row.want) {
      // EXPECT_TRUE on == prints the row and the decoded size on failure rather than both bodies.
      EXPECT_TRUE(*got == *row.want) << row.what << ": " << got->size() << " bytes";
      EXPECT_EQ(cut, row.cut) << row.what;
    }
  }
}

TEST(ContentEncoding, DecodesAPieceAtATimeAsWhole) {
  const std::string data = sample(20000);
  // The gzip body is two members split at byte 7000, so the member boundary falls at a different
  // place in each chunking.
  const std::vector<std::pair<ContentDecoder::Coding, std::string>> bodies = {
      {ContentDecoder::Coding::kGzip, testing::Gzip(data.substr(0, 7000)) + testing::Gzip(data.substr(7000))},
      {ContentDecoder::Coding::kDeflate, testing::Deflate(data)},
      {ContentDecoder::Coding::kDeflate, testing::Deflate(data, true)},
      {ContentDecoder::Coding::kBrotli, testing::Brotli(data)},
  };
  for (const auto& [coding, body] : bodies) {
    // Every pairing of three input chunk sizes with three output bounds; an output bound of 1
    // forces one byte per sink call.
    for (size_t in : {size_t{1}, size_t{7}, size_t{4096}}) {
      for (size_t out : {size_t{1}, size_t{512}, ContentDecoder::kPiece}) {
        ContentDecoder d(coding);
        std::string got;
        bool small = true;
        for (size_t at = 0; at < body.size(); at += in) {
          ASSERT_TRUE(d.Pour(std::string_view(body).substr(at, in), [&](std::string_view piece) {
            // Stays true only if no piece exceeded the requested bound.
            small = small && piece.size() <= out;
            got += piece;
            return true;
          }, out));
        }
        EXPECT_TRUE(got == data) << static_cast<int>(coding) << " in " << in << " out " << out;
        EXPECT_TRUE(small);
        EXPECT_TRUE(d.Complete());
        // Only deflate and br finish: a gzip decoder stays open for another member, and only
        // Complete reports that its input ends whole.
        EXPECT_EQ(d.Finished(), coding != ContentDecoder::Coding::kGzip);
      }
    }
  }
}

}  // namespace
}  // namespace quenlatch::http
