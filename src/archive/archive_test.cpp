#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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
  const std::string folded = Tar({
      {.name = "a.js", .data = "hello"},
      {.name = "dir/", .type = '\0'},
      {.name = "legacy.js", .type = '\0', .data = "x"},
      {.name = "f.js", .prefix = "package/lib"},
      {.name = "link", .type = '2', .link = "a.js"},
      {.name = "hard", .type = '1', .link = "a.js"},
      Pax({{"path", "pax/long.js"}, {"linkpath", "ignored"}, {"size", "3"}, {"mtime", "1.5"}}),
      {.name = "short", .data = "abc", .size = 10},
      Pax({{"comment", "global"}}, 'g'),
      {.name = "././@LongLink", .type = 'L', .data = longName + std::string("\0junk", 5)},
      {.name = "trunc", .data = "y"},
      {.name = "contiguous", .type = '7', .data = "c"},
      {.name = "dump", .type = 'D', .data = "listing"},
      // npm passes over a sparse file with its data, and the extension block
      // after its header is that data.
      {.name = "sp", .type = 'S', .data = "zz", .gnuMagic = true, .sparseExtended = true},
      {.name = "after", .data = "ok"},
  });
  Listing l = list(folded);
  ASSERT_FALSE(l.error) << *l.error;
  EXPECT_EQ(l.entries, (std::vector<std::string>{"0 a.js (hello)", "5 dir/", "0 legacy.js (x)", "0 package/lib/f.js ()",
                                                 "2 link -> a.js", "1 hard -> a.js", "0 pax/long.js -> ignored (abc)",
                                                 "0 " + longName + " (y)", "0 contiguous (c)", "5 dump", "S sp",
                                                 "0 after (ok)"}));
}

TEST(Tar, EndsAndErrors) {
  const std::string one = Tar({{.name = "a", .data = "1"}}, false);
  const std::string zero(512, '\0');
  struct Row {
    std::string tar;
    size_t entries;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"", 0, std::nullopt},
      {one, 1, std::nullopt},         // ends at a block boundary
      {one + zero, 1, std::nullopt},  // after one zero block
      {one + zero + zero + "garbage", 1, std::nullopt},
      {one.substr(0, 600), 1, std::nullopt},      // inside the last padding: a clean end
      {one.substr(0, 512), 0, "unexpected EOF"},  // inside the data
      {one + "xx", 1, "unexpected EOF"},          // a partial header block
      // An extended header npm would read otherwise, or not at all: refused.
      {Tar({Pax({{"size", "-1"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"size", "0x10"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"size", "9999999999999999488"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"size", "9223372036854775808"}}), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({{.name = "x", .type = 'x', .data = "+11 path=x\n"}, {.name = "a"}}), 0, "invalid tar header"},
      {Tar({{.name = "x", .type = 'x', .data = std::string("16 path=x\0\rtail\n", 16)}, {.name = "a"}}), 0, "invalid tar header"},
      {Tar({{.name = "x", .type = 'x', .data = "11 path=\xff\xfe\n"}, {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"size", "1"}}, 'g'), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({Pax({{"linkpath", "x"}}, 'g'), {.name = "a"}}), 0, "invalid tar header"},
      {Tar({{.name = "bad\xff", .data = "1"}}), 0, "invalid tar header"},
      // Records npm ignores, as it does: a length that is not the record's,
      // or past any record.
      {Tar({{.name = "x", .type = 'x', .data = "18446744073709551621 a=b\n"}, {.name = "a"}}), 1, std::nullopt},
      {Tar({{.name = "x", .type = 'x', .data = "7 path=b\n"}, {.name = "a"}}), 1, std::nullopt},
  };
  for (const Row& row : rows) {
    Listing l = list(row.tar);
    EXPECT_EQ(l.error, row.error) << row.tar.size();
    EXPECT_EQ(l.entries.size(), row.entries) << row.tar.size();
  }
}

// A header block for "a" (a file of one byte, "1", in the block after it)
// with its checksum field written by form(sum, signed sum); adjust may first
// change other bytes.
std::string headerWith(const std::function<void(std::string&)>& adjust,
                       const std::function<void(std::string&, int sum, int signedSum)>& form,
                       testing::TarEntry e = {.name = "a", .data = "1"}) {
  std::string h = testing::TarHeaderBlock(e);
  if (adjust) adjust(h);
  h.replace(148, 8, "        ");
  int sum = 0, signedSum = 0;
  for (char c : h) {
    sum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  form(h, sum, signedSum);
  if (h.size() != 512) ADD_FAILURE() << "a header fixture of " << h.size() << " bytes";
  std::string out = h;
  if (!e.data.empty()) out += e.data + std::string(512 - e.data.size(), '\0');
  return out;
}

std::string octal(int v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*o", width, v);
  return buf;
}

// Header forms, each listed as npm's unpacker reads it (checked against its
// tar 7.5): a block it does not take as a header is passed over and the next
// one read as a header; "b" after each shows that reading goes on.
TEST(Tar, HeaderFormsAsNpmReadsThem) {
  using testing::TarEntry;
  const std::string b = Tar({{.name = "b", .data = "2"}}, false);
  const std::string zero(512, '\0');
  const std::string inner = testing::TarHeaderBlock({.name = "inner"});
  auto plain = [](std::string& h, int sum, int) { h.replace(148, 7, octal(sum, 6) + '\0'); };
  // A base-256 checksum spans the type flag and the link text's first bytes,
  // so those hold it: 0x80, nine zero bytes, then two bytes that must say
  // the sum they are part of.
  auto base256Able = [](std::string& h) {
    h[156] = '\0';
    for (int x = 0; x < 256 * 256; ++x) {
      h[265] = static_cast<char>(x & 0xff);  // the owner's name, which nothing reads
      h[266] = static_cast<char>(x >> 8);
      int base = 0;
      for (size_t i = 0; i < h.size(); ++i) base += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
      // The high byte stands in the link text after a NUL: npm would read a
      // line break there as link text.
      if (base % 255 == 0 && base / 255 != '\n' && base / 255 != '\r') return;
    }
    ADD_FAILURE() << "no base-256 fixture";
  };
  struct Row {
    const char* form;
    std::string tar;
    std::vector<std::string> npm;  // the entries as npm reads them (it unpacks no unknown type)
  };
  const std::vector<Row> rows = {
      {"plain", headerWith(nullptr, plain) + b, {"0 a (1)", "0 b (2)"}},
      {"checksum as the signed sum (a name past ASCII)",
       headerWith(nullptr, [](std::string& h, int, int s) { h.replace(148, 7, octal(s, 6) + '\0'); },
                  {.name = "a\xc3\xa9", .data = "1"}) +
           b,
       {"0 b (2)"}},
      {"eight checksum digits running into a digit type flag",
       headerWith(nullptr, [](std::string& h, int sum, int) { h.replace(148, 8, octal(sum, 8)); }) + b,
       {"0 b (2)"}},
      {"checksum digits ending in the type flag",
       headerWith([](std::string& h) {
             int sum = 0;
             for (size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
             h[147] = static_cast<char>('0' + (8 - sum % 8) % 8);  // the mtime's last digit
           },
                  [](std::string& h, int sum, int) { h.replace(148, 8, octal(sum / 8, 8)); }) +
           b,
       {"0 a (1)", "0 b (2)"}},
      {"checksum after white space and a sign, digits then junk",
       headerWith(nullptr, [](std::string& h, int sum, int) { h.replace(148, 8, "\t+" + octal(sum, 5) + "x"); }) + b,
       {"0 a (1)", "0 b (2)"}},
      {"checksum in base-256",
       headerWith(base256Able,
                  [](std::string& h, int sum, int) {
                    // hi * 256 + lo == sum + hi + lo, the two bytes being in the sum
                    const int hi = sum / 255;
                    h.replace(148, 12, std::string(12, '\0'));
                    h[148] = static_cast<char>(0x80);
                    h[158] = static_cast<char>(hi);
                    h[159] = static_cast<char>(0);
                  }) +
           b,
       {"0 a (1)", "0 b (2)"}},
      {"checksum in base-256 with a lead byte npm gives up on",
       headerWith(nullptr, [](std::string& h, int, int) { h[148] = static_cast<char>(0x90); }) + b,
       {"0 b (2)"}},
      {"a junk block, then a header", std::string(512, 'j') + b, {"0 b (2)"}},
      {"a zero block, then a header", zero + b, {"0 b (2)"}},
      {"zero, junk, zero: junk breaks the end", zero + std::string(512, 'j') + zero + b, {"0 b (2)"}},
      {"zero, a block npm gives up on, zero: the end",
       zero + headerWith(nullptr, [](std::string& h, int, int) { h[148] = static_cast<char>(0x90); }, {.name = "a"}) +
           zero + b,
       {}},
      {"a file with a link target: its data is read as headers",
       Tar({{.name = "a", .data = inner, .link = "t"}}, false) + b, {"0 inner ()", "0 b (2)"}},
      {"a symlink with no target", Tar({{.name = "a", .type = '2', .data = inner}}, false) + b,
       {"0 inner ()", "0 b (2)"}},
      {"no name", Tar({{.name = "", .data = inner}}, false) + b, {"0 inner ()", "0 b (2)"}},
      {"a hard link's data is data", Tar({{.name = "h", .type = '1', .data = inner, .link = "b"}}, false) + b,
       {"1 h -> b", "0 b (2)"}},
      {"a directory's is not", Tar({{.name = "d/", .type = '5', .data = inner}}, false) + b,
       {"5 d/", "0 inner ()", "0 b (2)"}},
      {"an unknown type's data is skipped", Tar({{.name = "z", .type = 'Z', .data = inner}}, false) + b,
       {"Z z", "0 b (2)"}},
      {"a size npm reads as its leading octal digits",
       headerWith([](std::string& h) { h.replace(124, 12, " 1x" + std::string(9, ' ')); }, plain) + b, {"0 a (1)", "0 b (2)"}},
      {"a size npm cannot read: none", headerWith([](std::string& h) { h.replace(124, 12, "9" + std::string(11, ' ')); }, plain) + b,
       {"0 a ()", "0 b (2)"}},
      {"an empty pax size is 0", Tar({Pax({{"size", ""}}), {.name = "a", .data = inner}}, false) + b,
       {"0 a ()", "0 inner ()", "0 b (2)"}},
      {"a long name weighed as empty by a pending size: its data is headers",
       Tar({Pax({{"size", "0"}}), {.name = "././@LongLink", .type = 'L', .data = inner}}, false) + b,
       {"0 inner ()", "0 b (2)"}},
      {"a long name over 1 MiB is passed over",
       Tar({{.name = "././@LongLink", .type = 'L', .data = std::string((1 << 20) + 1, 'a')}, {.name = "a"}}, false) + b,
       {"0 a ()", "0 b (2)"}},
      {"a global header's records (but its path) apply to what follows",
       Tar({Pax({{"path", "ignored"}, {"mtime", "1"}}, 'g'), {.name = "a", .data = "1"}}, false) + b,
       {"0 a (1)", "0 b (2)"}},
  };
  for (const Row& row : rows) {
    Listing l = list(row.tar);
    EXPECT_FALSE(l.error) << row.form << ": " << *l.error;
    EXPECT_EQ(l.entries, row.npm) << row.form;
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
