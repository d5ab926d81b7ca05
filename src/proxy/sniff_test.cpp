/*
 * Tests the body sniffing end to end: ClassifyStart on raw starts, BodySniffer over each
 * Content-Encoding and piece size, and BlockScan over bodies that hide a tar header further on.
 * The helpers build tar headers whose checksum field is written the way only some readers accept:
 * octal with trailing text, a v7 field, a field after a no-break space, or a base-256 field. Each
 * streaming test feeds the same body in several piece sizes, because a verdict or a find must not
 * depend on how the body was split. The last test covers the registry path and manifest parsing
 * from proxy/identity.h.
 */
#include "proxy/sniff.h"

#include <gtest/gtest.h>

#include <functional>

#include "proxy/identity.h"
#include "support/encodings.h"
#include "support/tarball.h"

namespace quenlatch::proxy {
namespace {

using testing::Gzip;
using testing::Tar;

// A single-entry archive; its first 512 bytes are the ustar header that the other helpers rewrite.
std::string plainTar() { return Tar({{.name = "package/index.js", .data = "module.exports = 1;\n"}}); }

// A header whose checksum field holds the sum in octal followed by text
// where a terminator would stand (the field counts as spaces in the sum).
std::string headerWithChecksumTail(std::string_view tail) {
  std::string h = testing::TarHeaderBlock({.name = "package/a.js"});
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  int64_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char digits[16];
  // Six octal digits always suffice: the largest possible sum, 8 * 32 + 504 * 255 = 128776, is
  // 373410 in octal.
  std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(sum));
  h.replace(148, 6, digits, 6);
  // The tail overwrites the two spaces after the digits, so the sum no longer matches a strict
  // reading. A strict reader sees 'x' where only spaces or NULs may follow and rejects the block.
  // Only a reader that takes the leading octal digits accepts it, so the case that uses this
  // helper checks the lenient path.
  h.replace(154, tail.size(), tail);
  return h;
}

// The block with the ustar magic and version blanked, checksum redone: an
// old-style header.
std::string v7(std::string h) {
  std::fill(h.begin() + 257, h.begin() + 265, '\0');
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  int64_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(sum));
  // Six digits, a NUL and a space make up eight bytes. The strict reader skips the trailing NUL
  // and space, so this old-style field passes without the ustar magic.
  h.replace(148, 8, std::string(digits, 6) + std::string("\0 ", 2));
  return h;
}

TEST(Sniff, ClassifiesTheStartOfABody) {
  const std::string tar = plainTar();
  const std::string zero(512, '\0');
  // The readme pushes the document past 512 bytes, so its first block is complete and judged even
  // though ended is false.
  const std::string doc = R"({"name":"x","versions":{"1.0.0":{"dist":{"tarball":"x.tgz"}}},"readme":")" +
                          std::string(600, 'a') + "\"}";
  struct Case {
    std::string what, bytes;
    bool ended;
    BodyStart want;
  };
  // Bodies shorter than a block stay kUnknown until ended. A byte at offset 148 that no checksum
  // could start with settles a short body early. Two zero blocks are kOther, because ClassifyStart
  // passes over at most one zero block.
  const std::vector<Case> cases = {
      {"gzip magic", Gzip(tar), false, BodyStart::kArchive},
      {"gzip magic alone", "\x1f\x8b", false, BodyStart::kArchive},
      {"ustar tar", tar, true, BodyStart::kArchive},
      {"v7 tar without the magic", v7(tar.substr(0, 512)) + tar.substr(512), true, BodyStart::kArchive},
      {"a zero block, then a header", zero + tar, true, BodyStart::kArchive},
      {"two zero blocks", zero + zero + tar, true, BodyStart::kOther},
      {"checksum with trailing text", headerWithChecksumTail(std::string("x\0", 2)), true, BodyStart::kArchive},
      {"header with a wrong checksum", [&] {
         std::string h = tar.substr(0, 512);
         // Flipping the low bit of the first name byte moves the sum by one, so neither the signed
         // nor the unsigned sum matches the stored field.
         h[0] ^= 1;
         return h;
       }(), true, BodyStart::kOther},
      {"package document", doc, false, BodyStart::kOther},
      {"html", "<!DOCTYPE html><html><body>" + std::string(600, ' ') + "</body></html>", false,
       BodyStart::kOther},
      {"short document, ended", "{}", true, BodyStart::kOther},
      {"empty, ended", "", true, BodyStart::kOther},
      {"empty, more to come", "", false, BodyStart::kUnknown},
      {"first gzip byte alone", "\x1f", false, BodyStart::kUnknown},
      {"part of a header", tar.substr(0, 300), false, BodyStart::kUnknown},
      {"text where the checksum stands", std::string(160, 'a'), false, BodyStart::kOther},
      {"a header cut short", tar.substr(0, 511), true, BodyStart::kOther},
      {"one zero block, more to come", zero, false, BodyStart::kUnknown},
      {"zstd frame", std::string("\x28\xb5\x2f\xfd\x04\x00", 6), false, BodyStart::kArchive},
      {"start of a zstd frame", "\x28\xb5", false, BodyStart::kUnknown},
      {"start of a zstd frame, ended", "\x28\xb5", true, BodyStart::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyStart(c.bytes, c.ended), c.want) << c.what;
}

// Feeds the body the way the relay would, stopping once a verdict is reached.
BodySniffer::Verdict sniffAll(const std::string& encoding, const std::string& body, size_t piece) {
  http::Headers h;
  if (!encoding.empty()) h.Add("Content-Encoding", encoding);
  BodySniffer s(h);
  for (size_t at = 0; at < body.size() && s.verdict() == BodySniffer::Verdict::kUndecided; at += piece) {
    s.Feed(std::string_view(body).substr(at, piece), false);
  }
  // This returns an earlier verdict unchanged; otherwise it decides at the end of the body. An
  // empty gzip body has no raw bytes, so it ends as kOther without decoding.
  return s.Feed("", true);
}

TEST(Sniff, UndoesTheContentEncodingNpmUndoes) {
  using V = BodySniffer::Verdict;
  const std::string tgz = Gzip(plainTar());
  const std::string doc = R"({"name":"x","readme":")" + std::string(2000, 'r') + "\"}";
  struct Case {
    std::string what, encoding, body;
    V want;
  };
  // "identity named" yields no decoder, because ContentCodings drops identity, so the gzip magic
  // of the raw tgz decides. The "two gzip members" case checks that decoding carries on across a
  // member boundary.
  const std::vector<Case> cases = {
      {"tgz", "", tgz, V::kArchive},
      {"plain tar", "", plainTar(), V::kArchive},
      {"tgz in gzip", "gzip", Gzip(tgz), V::kArchive},
      {"tar in x-gzip", "X-Gzip", Gzip(plainTar()), V::kArchive},
      {"tar in two gzip members", "gzip", Gzip(plainTar().substr(0, 100)) + Gzip(plainTar().substr(100)),
       V::kArchive},
      {"tgz in zlib deflate", "deflate", testing::Deflate(tgz), V::kArchive},
      {"tar in raw deflate", "deflate", testing::Deflate(plainTar(), true), V::kArchive},
      {"tgz in br", "br", testing::Brotli(tgz), V::kArchive},
      {"identity named", "identity", tgz, V::kArchive},
      {"document", "", doc, V::kOther},
      {"document in gzip", "gzip", Gzip(doc), V::kOther},
      {"document in br", "br", testing::Brotli(doc), V::kOther},
      {"empty body in gzip", "gzip", "", V::kOther},
      {"unknown coding", "zstd", tgz, V::kUndecodable},
      {"unknown coding on a document", "compress", doc, V::kUndecodable},
      {"stacked codings", "gzip, gzip", Gzip(Gzip(plainTar())), V::kUndecodable},
      {"not gzip at all", "gzip", doc, V::kUndecodable},
      {"not brotli at all", "br", std::string(100, '\xff'), V::kUndecodable},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 7 bytes split the magic bytes and the header, while 1 << 20 sends the whole
    // body in one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(sniffAll(c.encoding, c.body, piece), c.want) << c.what << ", pieces of " << piece;
    }
  }

  // Stacked codings are refused at once, before any body, with the reason.
  http::Headers stacked;
  stacked.Add("Content-Encoding", "gzip");
  stacked.Add("Content-Encoding", "br");
  BodySniffer s(stacked);
  // A stacked coding is refused in the constructor, before any Feed.
  EXPECT_EQ(s.verdict(), V::kUndecodable);
  EXPECT_NE(s.problem().find("stacked"), std::string::npos) << s.problem();
}

TEST(Sniff, AStartHiddenPastTheWindowIsUndecodable) {
  // A gzip member whose file name runs on for longer than the window: no
  // byte of the content shows in time.
  std::string header("\x1f\x8b\x08\x08\0\0\0\0\0\xff", 10);
  // The name runs past the window, so the decoder never reaches the content.
  header += std::string(BodySniffer::kWindow + 10, 'n');
  header += '\0';
  http::Headers h;
  h.Add("Content-Encoding", "gzip");
  BodySniffer s(h);
  // Feed keeps only kWindow raw bytes. With no decoded output yet, raw_ reaches kWindow and a
  // single call yields kUndecodable.
  EXPECT_EQ(s.Feed(header, false), BodySniffer::Verdict::kUndecodable);
}

// The block with its checksum written by write(block, sum), the field
// counted as spaces in the sum.
std::string rechecked(std::string h, const std::function<void(std::string&, int64_t)>& write) {
  // The field is set to spaces before summing, as every reader counts it, so write gets the sum
  // its digits must state.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  int64_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  write(h, sum);
  return h;
}

// Junk of n blocks: text whose every block has a digit where a checksum
// would stand, so that each one is read in full.
std::string junk(size_t blocks) {
  std::string j;
  while (j.size() < blocks * 512) j += R"({"n":1234567,"s":"  padding text  "},)";
  // The repeated snippet is cut mid-copy to fill exactly the requested number of blocks.
  j.resize(blocks * 512);
  return j;
}

TEST(Sniff, BlockScanFindsAHeaderWhereverNpmsUnpackerWouldRead) {
  const std::string tar = plainTar();
  const std::string header = tar.substr(0, 512);
  const std::string doc = R"({"name":"x","readme":")" + std::string(40000, 'r') + "\"}";
  // npm's reader takes the checksum after any white space JavaScript trims,
  // or in base-256.
  const std::string nbsp = rechecked(header, [](std::string& h, int64_t sum) {
    char digits[16];
    // The two-byte no-break space, five digits and a trailing space fill the eight-byte field. The
    // assertion requires a sum below 32768.
    ASSERT_EQ(std::snprintf(digits, sizeof digits, "%05o", static_cast<unsigned>(sum)), 5);
    h.replace(148, 8, std::string("\xc2\xa0") + digits + " ");
  });
  const std::string base256 = [&] {
    // The field's last four bytes are also the type flag and the link
    // name's start, counted in the sum: 255 * b[158] must be the rest.
    std::string h = header;
    h[156] = h[157] = h[159] = '\0';
    // Each step of the padding byte raises the sum by one, so some value in 255 steps makes it
    // divisible by 255. An empty string is returned only if the quotient would not fit in one
    // byte.
    for (int pad = 0; pad < 255; ++pad) {
      h[500] = static_cast<char>(pad);
      h[158] = '\0';
      std::string r = rechecked(h, [](std::string&, int64_t) {});
      int64_t rest = 0;
      for (char c : r) rest += static_cast<unsigned char>(c);
      // With b[158] = k and the rest of the block summing to 255k, the block sums to 256k. The
      // eleven bytes npm reads after the 0x80 mark read as k * 256, so the two agree. For example,
      // k = 20 gives a rest of 5100, a field reading of 5120 and a block sum of 5120.
      if (rest % 255 != 0 || rest / 255 > 255) continue;
      r[148] = '\x80';
      std::fill(r.begin() + 149, r.begin() + 156, '\0');
      r[158] = static_cast<char>(rest / 255);
      return r;
    }
    return std::string();
  }();
  ASSERT_FALSE(base256.empty());
  struct Case {
    std::string what, encoding, body;
    std::string found;  // "" when clean, else the start of the problem
  };
  // junk(130) places the header at 66560, past BodySniffer::kWindow, because BlockScan reads the
  // whole body. A tar starting 100 bytes in never lands on a block boundary, so it stays clean. An
  // all-zero block fails the offset 148 pre-check and is never treated as a header.
  const std::vector<Case> cases = {
      {"a junk block, then a tar", "", junk(1) + tar, "a tar header at byte 512 "},
      {"many junk blocks, then a tar", "", junk(130) + tar, "a tar header at byte 66560 "},
      {"in gzip", "gzip", Gzip(junk(3) + tar), "a tar header at byte 1536 "},
      {"in gzip, across two members", "gzip", Gzip(junk(2) + header.substr(0, 300)) + Gzip(header.substr(300)),
       "a tar header at byte 1024 "},
      {"in zlib deflate", "deflate", testing::Deflate(junk(1) + tar), "a tar header at byte 512 "},
      {"in raw deflate", "deflate", testing::Deflate(junk(1) + tar, true), "a tar header at byte 512 "},
      {"in br", "br", testing::Brotli(junk(2) + tar), "a tar header at byte 1024 "},
      {"checksum after a no-break space", "", junk(1) + nbsp, "a tar header at byte 512 "},
      {"base-256 checksum", "", junk(1) + base256, "a tar header at byte 512 "},
      {"a tar off the block boundaries", "", junk(1).substr(0, 100) + tar + std::string(412, ' '), ""},
      {"a document", "", doc, ""},
      {"a document in gzip", "gzip", Gzip(doc), ""},
      {"a document in br", "br", testing::Brotli(doc), ""},
      {"a page", "", "<!DOCTYPE html><html><body>" + std::string(3000, ' ') + "</body></html>", ""},
      {"zero blocks", "", std::string(4096, '\0'), ""},
      // Node reads no further than a zero byte after a gzip member.
      {"zero padding after a gzip member", "gzip", Gzip(doc) + std::string(8, '\0') + tar, ""},
      {"gzip that breaks off into junk", "gzip", Gzip(doc) + "junk", "the body stops decoding"},
  };
  for (const Case& c : cases) {
    // Pieces of 511 and 513 bytes leave a block open across calls, so a header is found only if
    // partial_ carries over correctly.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{511}, size_t{513}, size_t{1} << 20}) {
      http::Headers h;
      if (!c.encoding.empty()) h.Add("Content-Encoding", c.encoding);
      BlockScan scan(h);
      bool clean = true;
      // Stops at the first false, as the relay cuts there.
      for (size_t at = 0; at < c.body.size() && clean; at += piece) {
        clean = scan.Clean(std::string_view(c.body).substr(at, piece));
      }
      EXPECT_EQ(clean, c.found.empty()) << c.what << ", pieces of " << piece << ": " << scan.problem();
      if (!c.found.empty()) {
        // rfind at position 0 checks that the problem text begins with the expected text; the byte
        // offset is in decoded bytes.
        EXPECT_EQ(scan.problem().rfind(c.found, 0), 0u) << c.what << ", pieces of " << piece << ": " << scan.problem();
      }
      if (!clean) {
        EXPECT_FALSE(scan.Clean("more"));  // once found, found
      }
    }
  }
}

TEST(Identity, RegistryPathsAndManifests) {
  // Accepted paths end exactly in "/-/<name>-<version>.tgz" for the same name, with any prefix
  // allowed before the name. A trailing slash, parameters, a query, a NUL or a space rejects the
  // path.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/x/-/x-1.0.0.tgz", "x@1.0.0"},
      {"/@s/x/-/x-1.0.0-beta.1.tgz", "@s/x@1.0.0-beta.1"},
      {"/mirror/x/-/x-2.0.0.tgz", "x@2.0.0"},
      {"/x/-/x-1.0.0.tgz/", ""},
      {"/x/-/x-1.0.0.tgz;a=b", ""},
      {"/x/-/x-1.0.0.tgz?", ""},
      {std::string("/x/-/x-1.0.0.tgz\0", 17), ""},
      {"/x/-/x-1.0.0.tgz ", ""},
      {"/x/-/x-1.0.0.tar", ""},
      {"/x/-/x-1.0.0", ""},
      {"/x/-/y-1.0.0.tgz", ""},
      {"/x/x-1.0.0.tgz", ""},
  };
  for (const auto& [path, want] : paths) {
    std::optional<policy::PackageRef> ref = RegistryPackage(path);
    EXPECT_EQ(ref ? ref->String() : "", want) << path;
  }

  const auto manifest = [](const std::string& text) {
    // The manifest comes second in the archive, after another file, so it is found even when it is
    // not the first entry.
    return Tar({{.name = "package/index.js", .data = "1"}, {.name = "package/package.json", .data = text}});
  };
  struct Case {
    std::string what, archive, want;
  };
  // A later package.json at the root replaces an earlier one, and "./package/" counts as the root.
  // A manifest in a subdirectory, one with no name, or one that is not JSON yields nothing.
  const std::vector<Case> cases = {
      {"tgz", Gzip(manifest(R"({"name":"claimed","version":"1.2.3"})")), "claimed@1.2.3"},
      {"plain tar", manifest(R"({"name":"@s/claimed","version":"2.0.0"})"), "@s/claimed@2.0.0"},
      {"the last one wins",
       Tar({{.name = "package/package.json", .data = R"({"name":"first","version":"1.0.0"})"},
            {.name = "./package/package.json", .data = R"({"name":"last","version":"1.0.0"})"}}),
       "last@1.0.0"},
      {"not at the root", Tar({{.name = "package/lib/package.json", .data = R"({"name":"deep"})"}}), ""},
      {"no name", manifest(R"({"version":"1.0.0"})"), ""},
      {"not JSON", manifest("name: x"), ""},
      {"no manifest", Gzip(plainTar()), ""},
  };
  for (const Case& c : cases) {
    std::optional<policy::PackageRef> ref = ManifestPackage(c.archive);
    EXPECT_EQ(ref ? ref->String() : "", c.want) << c.what;
  }
}

}  // namespace
}  // namespace quenlatch::proxy
