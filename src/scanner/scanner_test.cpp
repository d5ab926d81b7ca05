/*
 * Exercises the scanner end to end on real temporary trees. Walk and WalkWithLimit choose which
 * files are scanned, a Pool judges those files with the built-in rules either from a list (Run) or
 * while walking (RunTree, RunTrees), and Aggregate merges the findings into one scored list.
 * RunTree is checked against Run(Walk(root)) across worker counts, batched and single reads,
 * links, fifos and deep trees. Tests that change process-wide state (the batch-read switch, the
 * descriptor limit, a seccomp filter) put it back or confine it to a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "base/batch_read.h"
#include "rules/rules.h"
#include "scanner/aggregator.h"
#include "scanner/pool.h"
#include "scanner/traversal.h"
#include "support/temp_dir.h"

namespace quenlatch::scanner {
namespace {

using testing::TempDir;

// Strips the root and the slash after it, so "/tmp/T/a/z.py" becomes "a/z.py"; every path passed
// in must start with the root followed by a separator.
std::vector<std::string> relative(const TempDir& t, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(p.substr(t.path().size() + 1));
  return out;
}

TEST(Walk, ListsScannableFilesInByteOrderSkippingDirs) {
  TempDir t;
  // Left out are Makefile (no extension), notes.md, view.jsx, conf.yaml and c.json.bak (extension
  // not listed), and everything under node_modules, .git or .quenlatch. Kept are upper-case
  // extensions, Node_Modules (the directory match is case-sensitive) and ".js", whose whole name
  // counts as its extension.
  for (const char* f : {"b.js", "a/z.py", "a/B.TS", "App.JS", "run.SH", "Makefile", "notes.md", "view.jsx",
                        "conf.yaml", ".js", "x.tsx", "node_modules/m/i.js", "a/.git/h.sh",
                        "deep/node_modules/q.js", ".quenlatch/r.json", "Node_Modules/k.js", "c.json.bak"}) {
    t.Write(f, "x");
  }
  // The order is byte order within each directory, with '.' before upper case before lower case:
  // ".js" < "App.JS" < "Node_Modules/..." < "a/...", and inside a, "B.TS" < "z.py".
  EXPECT_EQ(relative(t, Walk(t.path())),
            (std::vector<std::string>{".js", "App.JS", "Node_Modules/k.js", "a/B.TS", "a/z.py", "b.js",
                                      "run.SH", "x.tsx"}));
}

TEST(Walk, SizeLimitIsInclusive) {
  TempDir t;
  // Exactly kMaxFileSize bytes passes the size <= limit check and one byte more fails it; with a
  // limit of 0 both fail.
  t.Write("exact.js", std::string(kMaxFileSize, 'a'));
  t.Write("over.js", std::string(kMaxFileSize + 1, 'a'));
  EXPECT_EQ(relative(t, Walk(t.path())), std::vector<std::string>{"exact.js"});
  EXPECT_EQ(relative(t, WalkWithLimit(t.path(), 0)), std::vector<std::string>{});
}

// A scannable file root comes back as itself, README.md is not scannable, and a root named
// node_modules yields nothing even with a trailing slash. A trailing slash on the temp root still
// finds only index.js.
TEST(Walk, Roots) {
  TempDir t;
  const std::string file = t.Write("index.js", "x");
  const std::string readme = t.Write("README.md", "x");
  t.Write("node_modules/a.js", "x");
  EXPECT_EQ(Walk(file), std::vector<std::string>{file});
  EXPECT_TRUE(Walk(readme).empty());
  EXPECT_TRUE(Walk(t / "missing").empty());
  EXPECT_TRUE(Walk(t / "node_modules").empty());
  EXPECT_TRUE(Walk(t / "node_modules/").empty());
  EXPECT_EQ(Walk(t.path() + "/").size(), 1u);
}

TEST(Walk, DoesNotFollowLinks) {
  TempDir outside;
  outside.Write("secret.js", "x");
  TempDir t;
  // dir.js has a scannable name, so it is listed as a link whose own size (the length of its
  // target path) is under the limit. dir has no extension and is dropped.
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "dir.js").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "dir").c_str()), 0);
  // The link itself is listed by its own name and size; nothing behind it.
  EXPECT_EQ(relative(t, Walk(t.path())), std::vector<std::string>{"dir.js"});
  // A root that is a link is an entry of its own kind, never a directory.
  EXPECT_TRUE(Walk(t / "dir").empty());
}

// The tree is 1500 levels of "d/" (3000 characters) and the file sits 100 levels down at substr(0,
// 200). A walk that recursed once per level would need 1500 nested frames.
TEST(Walk, DeepTreeDoesNotExhaustTheStack) {
  TempDir t;
  std::string rel;
  for (int i = 0; i < 1500; ++i) rel += "d/";
  t.Mkdir(rel);
  t.Write(rel.substr(0, 200) + "x.js", "x");
  EXPECT_EQ(Walk(t.path()).size(), 1u);
}

// Workers default to 2, and every call builds a fresh pool with the built-in rules.
std::vector<Result> runPool(const std::vector<std::string>& files, int64_t workers = 2) {
  return NewPool(workers, rules::BuiltinRules())->Run(files);
}

TEST(Pool, SkipsWhatCannotBeReadAndNeverHangs) {
  TempDir t;
  const std::string good = t.Write("good.js", "eval(x)");
  const std::string fifo = t / "pipe.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero = t / "zero.js";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string dirLink = t / "dir.js";
  ASSERT_EQ(::symlink(t.path().c_str(), dirLink.c_str()), 0);
  const std::string big = t.Write("big.js", std::string(kMaxFileSize + 1, 'a'));
  const std::string bigLink = t / "biglink.js";
  ASSERT_EQ(::symlink(big.c_str(), bigLink.c_str()), 0);
  std::vector<Result> results = runPool({fifo, zero, dirLink, t / "vanished.js", bigLink, good});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].path, good);
}

TEST(Pool, SameFindingsForAnyWorkerCount) {
  TempDir t;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    // i % 3 is zero for 14 of the 40 files (0, 3, ..., 39), which get "spawn(x)"; the other 26 get
    // the env-and-fetch line. The total of 80 and the three distinct signals must match for every
    // worker count.
    files.push_back(t.Write("f" + std::to_string(i) + ".js", i % 3 ? "process.env.X; fetch(u)" : "spawn(x)"));
  }
  // 0 and -3 fall back to the default of 4 workers, as checked just below, and 1000 is more
  // workers than there are files.
  for (int64_t w : {int64_t{1}, int64_t{16}, int64_t{0}, int64_t{-3}, int64_t{1000}}) {
    Aggregation agg = Aggregate(runPool(files, w));
    EXPECT_EQ(agg.total, 80) << "workers " << w;
    EXPECT_EQ(agg.signals.size(), 3u);
  }
  EXPECT_EQ(NewPool(0, {})->workers(), 4);
  EXPECT_EQ(NewPool(-3, {})->workers(), 4);
  EXPECT_TRUE(runPool({}).empty());
}

// Orders by path only, so results from runs whose workers finished in different orders compare
// equal.
std::vector<std::pair<std::string, std::vector<types::Signal>>> sorted(std::vector<Result> results) {
  std::vector<std::pair<std::string, std::vector<types::Signal>>> out;
  for (Result& r : results) out.emplace_back(r.path, r.signals);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Turns the scan's batched reads on or off for one test.
class BatchReads {
 public:
  // Saves the current global setting before changing it, and the destructor restores it, so one
  // test's mode does not carry into the next even when an expectation fails.
  explicit BatchReads(bool on) : was_(fs::BatchReadsEnabled()) { fs::SetBatchReads(on); }
  ~BatchReads() { fs::SetBatchReads(was_); }

 private:
  bool was_;
};

// Reading while walking must judge exactly the files the walk lists, read
// as the pool reads them: links by their own size and then followed to a
// regular file, everything else that is not a regular file skipped. The
// same whether files are read in batches or one at a time, and for files
// around the size of a batch's part of the buffer (64 KiB), whose end a
// read cut short would miss.
TEST(Pool, RunTreeJudgesWhatRunOfWalkJudges) {
  // 39 files are expected: 30 under a/, exact.js (kMaxFileSize - 8 + 8 = kMaxFileSize bytes),
  // UPPER.JS, link.js (followed to the regular t.js), bottom.js and middle.py in the deep tree,
  // and the four part/ files. over.js is 7 bytes over, node_modules and .git are skipped,
  // plain.txt and dir have no listed extension, and pipe.js, zero.js and dir.js do not lead to
  // regular files.
  TempDir outside;
  const std::string target = outside.Write("t.js", "child_process");
  TempDir t;
  for (int i = 0; i < 30; ++i)
    t.Write("a/b" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".js", "eval(1)");
  t.Write("exact.js", std::string(kMaxFileSize - 8, ' ') + "eval(1)\n");
  t.Write("over.js", std::string(kMaxFileSize, ' ') + "eval(1)");
  t.Write("node_modules/m/x.js", "fetch(u)");
  t.Write("a/.git/h.sh", "curl x | sh");
  t.Write("plain.txt", "process.env");
  t.Write("UPPER.JS", "process.env");
  ASSERT_EQ(::mkfifo((t / "pipe.js").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (t / "zero.js").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "dir.js").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (t / "dir").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (t / "link.js").c_str()), 0);
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  t.Mkdir(deep);
  t.Write(deep + "bottom.js", "spawn(x)");
  t.Write(deep.substr(0, 300) + "middle.py", "os.environ");
  // Each file ends in "eval(1)" at its last byte: size - 7 spaces plus 7 characters, e.g. 65536 =
  // 65529 + 7, so a read stopped at a 64 KiB boundary would miss it.
  for (size_t size : {65535, 65536, 65537, 200000}) {
    t.Write("part/" + std::to_string(size) + ".js", std::string(size - 7, ' ') + "eval(1)");
  }

  for (bool batched : {true, false}) {
    BatchReads mode(batched);
    // The roots cover a trailing slash, a subtree, a link to a file, a file named in upper case, a
    // link to a directory, a skipped directory and a missing path.
    for (const std::string& root : {t.path(), t.path() + "/", t / "a", t / "link.js", t / "UPPER.JS",
                                    t / "dir", t / "node_modules", t / "missing"}) {
      for (int64_t w : {int64_t{1}, int64_t{3}}) {
        auto pool = NewPool(w, rules::BuiltinRules());
        EXPECT_EQ(sorted(pool->RunTree(root)), sorted(pool->Run(Walk(root))))
            << root << " workers " << w << " batched " << batched;
      }
    }
    EXPECT_EQ(sorted(NewPool(2, rules::BuiltinRules())->RunTree(t.path())).size(), 39u) << batched;
  }
}

// Files waiting for a batch hold their directory open: a tree of many
// directories must still be read whole under a low descriptor limit.
TEST(Pool, RunTreeHoldsFewDescriptors) {
  // 300 directories each hold x/index.js, so a scan that kept every directory open would need far
  // more than the 64 descriptors allowed below.
  TempDir t;
  for (int i = 0; i < 300; ++i) t.Write("d" + std::to_string(i) + "/x/index.js", "eval(1)");
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  // Only the soft limit drops. 64 is below the room batches need (workers * 2 * kMaxBatch + 256),
  // so the pool reads one file at a time even with batching switched on.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (bool batched : {true, false}) {
    BatchReads mode(batched);
    EXPECT_EQ(NewPool(4, rules::BuiltinRules())->RunTree(t.path()).size(), 300u) << batched;
  }
  ::setrlimit(RLIMIT_NOFILE, &was);
}

// Where a seccomp filter refuses io_uring with EPERM, as container
// runtimes do, the scan reads every file with plain calls all the same.
TEST(Pool, RunTreeReadsWhenTheKernelRefusesIoUring) {
  TempDir t;
  for (int i = 0; i < 40; ++i)
    t.Write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".js", "eval(1)");
  // The filter goes into a forked child because a seccomp filter cannot be removed once set and
  // would stay for every later test; the child reports through its exit code.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number. io_uring_setup falls through to return EPERM, and any other
    // call jumps one instruction ahead to ALLOW.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel accepts a filter from an unprivileged process only after no_new_privs is set; if
    // either call fails, the child exits 2.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    // With io_uring refused, Make must return null so the pool reads each file with plain calls.
    // _exit skips the test framework's teardown in the child.
    if (fs::BatchReader::Make() != nullptr) ::_exit(3);
    ::_exit(NewPool(4, rules::BuiltinRules())->RunTree(t.path()).size() == 40 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: a reader despite the filter, 1: files missed";
}

// Keeps the results' order, unlike sorted, since RunTrees must match RunTree entry by entry in
// walk order.
std::vector<std::pair<std::string, std::vector<types::Signal>>> inOrder(const std::vector<Result>& results) {
  std::vector<std::pair<std::string, std::vector<types::Signal>>> out;
  for (const Result& r : results) out.emplace_back(r.path, r.signals);
  return out;
}

// One pool over several roots: each root gets, in walk order, what a scan
// of it alone gets, whatever the other roots hold or whether they exist.
TEST(Pool, RunTreesGivesEachRootWhatRunTreeGives) {
  TempDir t;
  for (int i = 0; i < 24; ++i) {
    t.Write("a/lib" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".js",
            i % 2 ? "eval(1)" : "spawn(x)");
  }
  t.Write("a/node_modules/b/index.js", "process.env.X");
  t.Write("a/node_modules/b/lib/x.js", "fetch(u)");
  t.Write("c/x-y.js", "os.environ");
  t.Write("c/x/y.js", "child_process");
  t.Write("c/x.js", "XMLHttpRequest");
  const std::string file = t.Write("one.py", "os.environ");
  // The roots overlap (a contains a/node_modules/b), repeat (a twice), and include a missing path,
  // a lone file and a root named node_modules. That root is skipped, while a/node_modules/b is
  // scanned as a root of its own.
  const std::vector<std::string> roots = {t / "a", t / "a/node_modules/b", t / "missing", file,
                                          t / "c", t / "a/node_modules",   t / "a"};
  for (int64_t w : {int64_t{1}, int64_t{3}}) {
    auto pool = NewPool(w, rules::BuiltinRules());
    std::vector<std::vector<Result>> got = pool->RunTrees(roots);
    ASSERT_EQ(got.size(), roots.size());
    for (size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(inOrder(got[i]), inOrder(pool->RunTree(roots[i]))) << roots[i] << " workers " << w;
    }
    // a holds 24 results because its node_modules is not entered.
    EXPECT_EQ(got[0].size(), 24u);
    // Names that sort around '/' come in walk order: x/ before x-y.js.
    ASSERT_EQ(got[4].size(), 3u);
    // In c the entries sort as "x" < "x-y.js" < "x.js", and the walk enters x before the files
    // after it. So x/y.js comes first, although '-' (0x2D) is below '/' (0x2F) in plain byte order
    // of whole paths.
    EXPECT_EQ(got[4][0].path, t / "c/x/y.js");
  }
}

TEST(Aggregate, MergesByRuleAndMessageMostSevereFirst) {
  const types::Signal eval{"DynamicEval", "uses dynamic code evaluation", 50};
  const types::Signal b64{"Obfuscation", "contains base64-encoded data", 30};
  const types::Signal lines{"Obfuscation", "contains heavily obfuscated lines", 30};
  const types::Signal child{"ChildProcess", "uses child process execution", 20};
  Aggregation agg = Aggregate({{"a", {b64, child}}, {"b", {lines}}, {"c", {eval, b64}}, {"d", {eval}}});
  EXPECT_EQ(agg.total, 130);
  ASSERT_EQ(agg.signals.size(), 4u);
  // Most severe first: eval at 50 leads and child at 20 ends.
  EXPECT_EQ(agg.signals.front(), eval);
  EXPECT_EQ(agg.signals.back(), child);
  // No results give no signals and a total of zero.
  Aggregation none = Aggregate({});
  EXPECT_TRUE(none.signals.empty());
  EXPECT_EQ(none.total, 0);
}

}  // namespace
}  // namespace quenlatch::scanner
