/*
 * Drives ExtractTarball end to end with archives built in memory by the tar and gzip helpers. Each
 * case extracts into a fresh temporary directory and then compares the whole tree under it, so a
 * stray write beside the destination also fails. Table rows cover the path, depth, size, link and
 * entry-type rules. Separate tests cover a link already on disk, link chains resolved after
 * extraction, the deadline, the running total, file modes, stream errors, the path helpers and
 * memory use on a decompression bomb.
 */
#include "archive/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tarball.h"
#include "support/temp_dir.h"

namespace quenlatch::archive {
namespace {

using testing::Gzip;
using testing::Tar;
using testing::TarEntry;
using testing::TempDir;

// Everything below root, as "path" for files and directories and
// "path -> text" for links, sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    // Strips root and the slash after it: root /tmp/x and entry /tmp/x/dest/a give dest/a.
    std::string rel = it->path().string().substr(root.size() + 1);
    if (it->is_symlink()) rel += " -> " + std::filesystem::read_symlink(it->path()).string();
    // is_directory follows links, so without the is_symlink test a link to a directory would also
    // get a trailing slash.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  std::vector<std::string> tree;
  std::vector<std::string> written;  // relative to the destination
  std::string error;
};

// Extracts into <tmp>/dest, so that anything written beside it shows up.
Outcome extract(const std::string& gz, const TempDir& t) {
  const std::string dest = t.Mkdir("dest");
  io::MemoryReader src(gz);
  auto r = ExtractTarball(src, dest);
  Outcome o;
  if (r) {
    // Paths come back absolute under dest; dropping dest and its slash makes them comparable with
    // the expected names.
    for (const std::string& p : *r) o.written.push_back(p.substr(dest.size() + 1));
  } else {
    o.error = r.error().message();
  }
  o.tree = tree(t.path());
  return o;
}

// deep(n) yields a path of exactly n components, n-1 directories named d and then a file: deep(3)
// is d/d/f.js.
std::string deep(int components) {
  std::string p;
  for (int i = 1; i < components; ++i) p += "d/";
  return p + "f.js";
}

TEST(Extract, HostileArchives) {
  // Exactly kMaxExtractFile bytes, the largest file the limit admits; the row below appends one
  // byte to go over it.
  const std::string mib(kMaxExtractFile, 'a');
  struct Row {
    std::string name;
    std::vector<TarEntry> entries;
    std::vector<std::string> tree;  // below the temporary directory
    // Empty means success is expected; otherwise the error message must begin with this text.
    std::string errorPrefix = "";
  };
  // package/../../evil.js cleans to ../evil.js, which is outside dest. deep(10) has ten components
  // and is kept, while e/ followed by it has eleven. package/lib/out joins to
  // dest/package/lib/../../../x, one level above dest. In the row about writing through a link,
  // package/l/file.js and package/l/sub/ are refused because a component is a link, and the file
  // named l is refused because its target is itself a link.
  const std::vector<Row> rows = {
      {"traversal is skipped, later entries still land",
       {{.name = "package/../../evil.js", .data = "x"}, {.name = "package/ok.js", .data = "y"}},
       {"dest/", "dest/package/", "dest/package/ok.js"}},
      {"absolute names land inside",
       {{.name = "/etc/passwd", .data = "x"}},
       {"dest/", "dest/etc/", "dest/etc/passwd"}},
      {"a name beginning with two dots is skipped", {{.name = "..evil.js", .data = "x"}}, {"dest/"}},
      {"./ is the destination itself", {{.name = "./", .type = '5'}}, {"dest/"}},
      {"ten components are written, eleven skipped",
       {{.name = deep(10), .data = "x"}, {.name = "e/" + deep(10), .data = "x"}},
       {"dest/", "dest/d/", "dest/d/d/", "dest/d/d/d/", "dest/d/d/d/d/", "dest/d/d/d/d/d/",
        "dest/d/d/d/d/d/d/", "dest/d/d/d/d/d/d/d/", "dest/d/d/d/d/d/d/d/d/", "dest/d/d/d/d/d/d/d/d/d/",
        "dest/" + deep(10)}},
      {"1 MiB is written, 1 MiB + 1 skipped",
       {{.name = "exact", .data = mib}, {.name = "over", .data = mib + "b"}},
       {"dest/", "dest/exact"}},
      {"absolute link text is skipped", {{.name = "p/abs", .type = '2', .link = "/p/x"}}, {"dest/"}},
      {"link text may climb within the destination",
       {{.name = "package/lib/link", .type = '2', .link = "../../x"},
        {.name = "package/lib/out", .type = '2', .link = "../../../x"}},
       {"dest/", "dest/package/", "dest/package/lib/", "dest/package/lib/link -> ../../x"}},
      {"nothing is written through a link made earlier",
       {{.name = "package/l", .type = '2', .link = "."},
        {.name = "package/l/file.js", .data = "x"},
        {.name = "package/l", .data = "x"},
        {.name = "package/l/sub/", .type = '5'}},
       {"dest/", "dest/package/", "dest/package/l -> ."}},
      {"a file then a link of the same name fails",
       {{.name = "a", .data = "x"}, {.name = "a", .type = '2', .link = "b"}},
       {"dest/", "dest/a"},
       "symlink "},
      {"duplicates overwrite",
       {{.name = "a", .data = "first"}, {.name = "a", .data = "2nd"}},
       {"dest/", "dest/a"}},
      {"a file where a directory stands fails",
       {{.name = "d/", .type = '5'}, {.name = "d", .data = "x"}},
       {"dest/", "dest/d/"},
       "create "},
      {"hard links, devices and FIFOs are skipped",
       {{.name = "a", .data = "x"},
        {.name = "h", .type = '1', .link = "a"},
        {.name = "c", .type = '3'},
        {.name = "b", .type = '4'},
        {.name = "f", .type = '6'},
        {.name = "v", .type = 'V'}},
       {"dest/", "dest/a"}},
      {"a size past a signed count is an error before anything is written",
       {testing::Pax({{"size", "9999999999999999488"}}), {.name = "empty"}, {.name = "f", .data = mib}},
       {"dest/"},
       "tar: "},
      {"legacy entries are files or directories",
       {{.name = "old/", .type = '\0'}, {.name = "old.js", .type = '\0', .data = "x"}},
       {"dest/", "dest/old.js", "dest/old/"}},
  };
  // Each row gets its own temporary directory, so no row sees another's files.
  for (const Row& row : rows) {
    TempDir t;
    Outcome o = extract(Gzip(Tar(row.entries)), t);
    EXPECT_EQ(o.tree, row.tree) << row.name;
    // An error shorter than the prefix yields a shorter substring and still fails; the next check
    // catches an error where none is wanted.
    EXPECT_EQ(o.error.substr(0, row.errorPrefix.size()), row.errorPrefix) << row.name << ": " << o.error;
    EXPECT_EQ(o.error.empty(), row.errorPrefix.empty()) << row.name << ": " << o.error;
  }
}

TEST(Extract, LinkToOutsideDirectoryIsNeverWrittenThrough) {
  // The destination's own parent already holds a link that points out; an
  // entry must not use it, whichever order things arrive in.
  TempDir outside;
  TempDir t;
  const std::string dest = t.Mkdir("dest");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/escape").c_str()), 0);
  // Both entries must be skipped. escape/x.js has a link as a component, and escape is itself a
  // link, so nothing is returned and outside stays empty.
  const std::string gz =
      Gzip(Tar({{.name = "escape/x.js", .data = "pwn"}, {.name = "escape", .data = "pwn"}}));
  io::MemoryReader src(gz);
  auto r = ExtractTarball(src, dest);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(tree(outside.path()).empty());
}

// Each link text stays inside lexically, yet followed on disk the chain
// climbs out: no link may be left that leads outside.
TEST(Extract, LinkChainsNeverLeadOutside) {
  // In the second archive, leak.js is made while par does not yet exist. On disk cur is dest and
  // par is dest/.., the temporary directory, so leak.js reaches the real canary file. Only the
  // check after all links exist can see this. The loop pair resolves with ELOOP.
  const std::vector<std::vector<TarEntry>> archives = {
      {{.name = "cur", .type = '2', .link = "."},
       {.name = "par", .type = '2', .link = "cur/.."},
       {.name = "pp", .type = '2', .link = "par/.."},
       {.name = "leak.js", .type = '2', .link = "pp/canary/secret.js"}},
      // The same, made in the order that defeats a check at creation time.
      {{.name = "leak.js", .type = '2', .link = "par/canary/secret.js"},
       {.name = "par", .type = '2', .link = "cur/.."},
       {.name = "cur", .type = '2', .link = "."}},
      {{.name = "a/up", .type = '2', .link = ".."}, {.name = "a/b", .type = '2', .link = "up/up/canary"}},
      {{.name = "loop1", .type = '2', .link = "loop2"}, {.name = "loop2", .type = '2', .link = "loop1"}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    TempDir t;
    t.Mkdir("canary");
    // A real file outside dest for a leaking link to reach.
    ASSERT_EQ(::close(::creat((t / "canary/secret.js").c_str(), 0644)), 0);
    const std::string dest = t.Mkdir("dest");
    const std::string gz = Gzip(Tar(archives[i]));
    io::MemoryReader src(gz);
    auto r = ExtractTarball(src, dest);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // canonical follows every link, so each entry's real location is compared with dest's real
    // location.
    const std::string root = std::filesystem::canonical(dest).string();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
      std::error_code ec;
      const std::filesystem::path to = std::filesystem::canonical(e.path(), ec);
      if (ec) continue;  // leads nowhere: nothing can be read through it
      EXPECT_TRUE(to.string() == root || to.string().starts_with(root + "/"))
          << "archive " << i << ": " << e.path() << " -> " << to;
    }
    // access follows links, so a removed leak.js and a dangling one both count as unreadable.
    EXPECT_NE(::access((dest + "/leak.js").c_str(), F_OK), 0) << "archive " << i;
  }
}

TEST(Extract, DeadlineStopsABomb) {
  // One entry too large to write, whose 2 GiB of data must be read through.
  const int64_t size = int64_t{1} << 31;
  const std::string bomb = testing::ZeroBombGzip(testing::TarHeaderBlock({.name = "z", .size = size}),
                                                 static_cast<uint64_t>(size) + 1024);
  TempDir t;
  const std::string dest = t.Mkdir("dest");
  io::MemoryReader src(bomb);
  ExtractOptions options;
  // The test relies on inflating 2 GiB taking longer than 50 ms, so the deadline passes mid-skip.
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto r = ExtractTarball(src, dest, options);
  ASSERT_FALSE(r.ok());
  // The deadline error reaches ExtractTarball through the tar reader, hence the tar: prefix.
  EXPECT_EQ(r.error().message(), "tar: extraction deadline exceeded");
}

TEST(Extract, TotalLimitSkipsOnlyTheFileThatDoesNotFit) {
  std::vector<TarEntry> entries;
  const std::string mib(kMaxExtractFile, 'a');
  // 49 x 1048576 = 51380224 bytes.
  for (int i = 0; i < 49; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = mib});
  // 49 MiB written; fill to 800 bytes short of 50 MiB.
  entries.push_back({.name = "fill", .data = std::string(kMaxExtractFile - 800, 'b')});
  // fill brings the total to 52428000, leaving 800 of 52428800. big needs 1000 and is skipped.
  // fits needs exactly 800 and is written, since only a size above what remains is refused.
  entries.push_back({.name = "big", .data = std::string(1000, 'c')});
  entries.push_back({.name = "fits", .data = std::string(800, 'd')});
  TempDir t;
  Outcome o = extract(Gzip(Tar(entries)), t);
  EXPECT_EQ(o.error, "");
  // 49 files, then fill, then fits: 51.
  ASSERT_EQ(o.written.size(), 51u);
  EXPECT_EQ(o.written.back(), "fits");
  EXPECT_EQ(std::count(o.written.begin(), o.written.end(), "big"), 0);
}

TEST(Extract, ModesAndResultList) {
  TempDir t;
  // 07755 & 0777 | 0600 = 0755, and 0 | 0600 = 0600. The duplicate a is listed twice because each
  // file written is reported.
  Outcome o = extract(Gzip(Tar({{.name = "run.sh", .data = "x", .mode = 07755},
                                {.name = "secret.js", .data = "x", .mode = 0},
                                {.name = "a", .data = "1"},
                                {.name = "a", .data = "22"}})),
                      t);
  EXPECT_EQ(o.written, (std::vector<std::string>{"run.sh", "secret.js", "a", "a"}));
  struct stat st {};
  ASSERT_EQ(::stat((t / "dest/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // no setuid, setgid or sticky bit
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  ASSERT_EQ(::stat((t / "dest/secret.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);  // readable, so the scan sees it
}

TEST(Extract, StreamErrors) {
  // The 3000 data bytes pad to six 512-byte blocks, so a.js takes 512 + 3072 = 3584 bytes.
  const std::string tar =
      Tar({{.name = "a.js", .data = std::string(3000, 'x')}, {.name = "b.js", .data = "y"}});
  struct Row {
    std::string gz;
    std::string error;  // prefix
  };
  // A cut at 1024 keeps the header and 512 of a.js's bytes, so the copy meets end of input and
  // fails as a write. A cut at 3584 ends exactly after a.js, and the two extra bytes are a partial
  // header. The empty input has no gzip header at all, unlike Gzip("") below.
  const std::vector<Row> rows = {
      {"", "gzip: "},
      {tar, "gzip: "},  // plain tar without gzip
      {Gzip("not a tar archive, just some text"), "tar: "},
      {Gzip(tar.substr(0, 1024)), "write "},        // cut inside the data
      {Gzip(tar.substr(0, 3584) + "xx"), "tar: "},  // cut between entries
  };
  for (const Row& row : rows) {
    TempDir t;
    Outcome o = extract(row.gz, t);
    EXPECT_EQ(o.error.substr(0, row.error.size()), row.error) << o.error;
  }
  TempDir t;
  // A valid gzip stream of no bytes is an empty archive, not an error.
  Outcome empty = extract(Gzip(""), t);
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.written.empty());
}

TEST(Extract, PathHelpers) {
  EXPECT_TRUE(IsSubPath("/d", "/d"));
  EXPECT_TRUE(IsSubPath("/d", "/d/a/b"));
  EXPECT_FALSE(IsSubPath("/d", "/e"));
  // /d/..x gives the relative path ..x, which counts as outside; a relative target against an
  // absolute base is refused by both helpers.
  EXPECT_FALSE(IsSubPath("/d", "/d/..x"));
  EXPECT_FALSE(IsSubPath("/d", "d/x"));
  EXPECT_EQ(RelDepth("/d", "/d"), 0);
  EXPECT_EQ(RelDepth("/d", "/d/a/b"), 2);
  EXPECT_EQ(RelDepth("/d", "/x"), -1);
  EXPECT_EQ(RelDepth("/d", "rel"), -1);
}

}  // namespace
}  // namespace quenlatch::archive

#include <sys/resource.h>

#include <chrono>

namespace quenlatch::archive {
namespace {

// On Linux ru_maxrss is the peak resident size in kibibytes. Because it is a high-water mark, the
// difference of two readings shows only growth above the earlier peak.
long peakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A tarball of a few megabytes that inflates to a gigabyte: one entry far
// over the size limit. It must be walked through without holding it,
// writing nothing.
TEST(Extract, DecompressionBombIsWalkedInConstantMemory) {
  // 1 GiB of zeros compresses to a few megabytes, which the size assertion on gz checks.
  constexpr uint64_t kHuge = uint64_t{1} << 30;
  const std::string header = testing::TarHeaderBlock({.name = "package/huge.js", .size = kHuge});
  const std::string gz = testing::ZeroBombGzip(header, kHuge + 1024);  // data, then the end blocks
  ASSERT_LT(gz.size(), 8u << 20);
  TempDir t;
  const long before = peakRSSKiB();
  const auto start = std::chrono::steady_clock::now();
  Outcome o = extract(gz, t);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.written.empty());
  EXPECT_EQ(o.tree, std::vector<std::string>{"dest/"});
  // Growth under 32 MiB shows the 1 GiB entry was streamed and discarded, not held in memory.
  EXPECT_LT(peakRSSKiB() - before, 32 * 1024);
  // Prints inflate throughput for information only; it is not asserted.
  std::printf("inflated %.0f MiB in %.2f s: %.0f MiB/s\n", kHuge / 1048576.0, seconds,
              kHuge / 1048576.0 / seconds);
}

}  // namespace
}  // namespace quenlatch::archive
