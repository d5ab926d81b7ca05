#include <gtest/gtest.h>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "support/tarball.h"

namespace quenlatch::archive {
namespace {

using testing::Gzip;
using testing::Pax;
using testing::Tar;
using testing::TarEntry;

struct Listing {
  std::vector<std::string> entries;  // "type name [-> link] (data)"
  std::optional<std::string> error;
};

Listing list(const std::string& tar) {
  io::MemoryReader src(tar);
  TarReader r(src);
  Listing out;
  for (;;) {
    auto h = r.Next();
    if (!h) {
      out.error = h.error().message();
      return out;
    }
    if (!*h) return out;
    std::string data, line = std::string(1, (*h)->type) + " " + (*h)->name;
    if (!(*h)->linkname.empty()) line += " -> " + (*h)->linkname;
    if ((*h)->type == '0') {
      char buf[7];
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n) {
          out.error = n.error().message();
          return out;
        }
        if (*n == 0) break;
        data.append(buf, *n);
      }
      line += " (" + data + ")";
    }
    out.entries.push_back(line);
  }
}

TEST(Tar, EntriesAndMetadataFolding) {
  const std::string longName(150, 'n');
  Listing l = list(Tar({
      {.name = "a.js", .data = "hello"},
      {.name = "dir/", .type = '\0'},
      {.name = "legacy.js", .type = '\0', .data = "x"},
      {.name = "f.js", .prefix = "package/lib"},
      {.name = "link", .type = '2', .link = "a.js"},
      {.name = "hard", .type = '1', .link = "a.js", .size = 99},  // carries no data whatever its size says
      Pax({{"path", "pax/long.js"}, {"linkpath", "ignored"}, {"size", "3"}, {"mtime", "1.5"}}),
      {.name = "short", .data = "abc", .size = 10},
      Pax({{"comment", "global"}}, 'g'),
      {.name = "././@LongLink", .type = 'L', .data = longName + std::string("\0junk", 5)},
      {.name = "trunc", .data = "y"},
      {.name = "sp", .type = 'S', .data = "zz", .gnuMagic = true, .sparseExtended = true},
      {.name = "after", .data = "ok"},
  }));
  ASSERT_FALSE(l.error) << *l.error;
  EXPECT_EQ(l.entries,
            (std::vector<std::string>{"0 a.js (hello)", "5 dir/", "0 legacy.js (x)", "0 package/lib/f.js ()",
                                      "2 link -> a.js", "1 hard -> a.js", "0 pax/long.js -> ignored (abc)",
                                      "g PaxHeaders/x", "0 " + longName + " (y)", "S sp", "0 after (ok)"}));
}

TEST(Tar, EndsAndErrors) {
  const std::string one = Tar({{.name = "a", .data = "1"}}, false);
  const std::string zero(512, '\0');
  struct Row {
    std::string tar;
    size_t entries;
    std::optional<std::string> error;
  };
  std::string badSum = one;
  badSum[0] ^= 1;
  std::string badSize = testing::TarHeaderBlock({.name = "a"});
  badSize.replace(124, 3, "9xx");
  const std::vector<Row> rows = {
      {"", 0, std::nullopt},
      {one, 1, std::nullopt},         // ends at a block boundary
      {one + zero, 1, std::nullopt},  // after one zero block
      {one + zero + zero + "garbage", 1, std::nullopt},
      {one.substr(0, 600), 1, std::nullopt},      // inside the last padding: a clean end
      {one.substr(0, 512), 0, "unexpected EOF"},  // inside the data
      {one + "xx", 1, "unexpected EOF"},          // a partial header block
      {zero + one, 0, "invalid tar header"},      // a zero block, then a header
      {badSum, 0, "invalid tar header"},
      {badSize, 0, "invalid tar header"},
      {Tar({{.name = "s", .type = 'S'}}), 0, "invalid tar header"},  // sparse needs the GNU format
      {Tar({{.name = "L", .type = 'L', .data = std::string((1 << 20) + 1, 'a')}}), 0,
       "tar header field too long"},
      {Tar({Pax({{"size", "-1"}}), {.name = "a"}}), 0, "invalid tar header"},
      // Sizes and record lengths past a signed 64-bit count never wrap around.
      {Tar({Pax({{"size", "9999999999999999488"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"size", "9223372036854775808"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({{.name = "x", .type = 'x', .data = "18446744073709551621 a=b\n"}}), 0, "invalid tar header"},
      {Tar({{.name = "x", .type = 'x', .data = "9 a=b\n"}}), 0, "invalid tar header"},
  };
  for (const Row& row : rows) {
    Listing l = list(row.tar);
    EXPECT_EQ(l.error, row.error) << row.tar.size();
    EXPECT_EQ(l.entries.size(), row.entries) << row.tar.size();
  }
}

TEST(Tar, NumericFields) {
  // A size written in base-256, as tools do for files over 8 GiB.
  std::string h = testing::TarHeaderBlock({.name = "big", .size = 0});
  std::string b256(12, '\0');
  b256[0] = static_cast<char>(0x80);
  b256[11] = 3;
  h.replace(124, 12, b256);
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, std::string(chk) + '\0');
  Listing l = list(h + "abc" + std::string(509, '\0'));
  ASSERT_FALSE(l.error) << *l.error;
  EXPECT_EQ(l.entries, std::vector<std::string>{"0 big (abc)"});
}

std::string gunzip(const std::string& gz, std::optional<std::string>* error) {
  io::MemoryReader src(gz);
  auto r = GzipReader::Open(src);
  if (!r) {
    *error = r.error().message();
    return "";
  }
  std::string out;
  char buf[100];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) {
      *error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Gzip, StreamsMembersAndReportsDamage) {
  const std::string data(10000, 'q');
  std::optional<std::string> err;
  EXPECT_EQ(gunzip(Gzip(data) + Gzip("tail"), &err), data + "tail");
  EXPECT_FALSE(err);
  EXPECT_EQ(gunzip(Gzip(""), &err), "");
  EXPECT_FALSE(err);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "EOF"},
      {"\x1f", "unexpected EOF"},
      {"plain tar data", "invalid header"},
      {Gzip(data).substr(0, 30), "unexpected EOF"},
      {Gzip(data) + "junk", "invalid header"},
  };
  for (const auto& [gz, want] : bad) {
    err.reset();
    gunzip(gz, &err);
    EXPECT_EQ(err, want) << gz.size();
  }
  std::string corrupt = Gzip(data);
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  err.reset();
  gunzip(corrupt, &err);
  EXPECT_TRUE(err.has_value());
}

}  // namespace
}  // namespace quenlatch::archive
