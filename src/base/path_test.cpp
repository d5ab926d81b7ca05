/*
 * Table-checks the lexical path functions against expected strings, then checks that Error::Wrap
 * chains messages and keeps its cause reachable.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quenlatch {
namespace {

TEST(Path, Clean) {
  // Rows cover Clean's dotdot bookkeeping: ".." dropped at the root, kept and stacked when
  // relative, and "..a" treated as a plain name.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "."},
      {".", "."},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b/.", "a/b"},
      {"/", "/"},
      {"//a/b/../c", "/a/c"},
      {"a/b/../../c", "c"},
      {"..a/b", "..a/b"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(path::Clean(in), want) << in;
}

TEST(Path, JoinBaseDirExt) {
  // The second argument is appended even when absolute, and a ".." in it is resolved against the
  // first.
  EXPECT_EQ(path::Join("/d", "/etc/passwd"), "/d/etc/passwd");
  EXPECT_EQ(path::Join("/d", "../x"), "/x");
  EXPECT_EQ(path::Base("a/b/"), "b");
  EXPECT_EQ(path::Base("/"), "/");
  EXPECT_EQ(path::Dir("a/b/c"), "a/b");
  EXPECT_EQ(path::Dir("c"), ".");
  EXPECT_EQ(path::Ext("a.b/c"), "");
  EXPECT_EQ(path::Ext("x.tar.gz"), ".gz");
  EXPECT_EQ(path::Ext(".js"), ".js");
}

TEST(Path, Rel) {
  EXPECT_EQ(path::Rel("/d", "/d"), ".");
  EXPECT_EQ(path::Rel("/d", "/d/a/b"), "a/b");
  EXPECT_EQ(path::Rel("/d/x", "/d/y"), "../y");
  // Going from a rooted base to the root itself is a single climb.
  EXPECT_EQ(path::Rel("/d", "/"), "..");
  EXPECT_EQ(path::Rel("a", "b/c"), "../b/c");
  // An absolute path and a relative one have no lexical relation; nor do paths whose base starts
  // above with "..".
  EXPECT_EQ(path::Rel("/d", "d"), std::nullopt);
  EXPECT_EQ(path::Rel("..", "a"), std::nullopt);
}

TEST(Error, WrapKeepsTheCauseTestable) {
  // Three layers: each Wrap prefixes its label and ": ". The test expects Is to find the errno two
  // layers down, and cause() to peel off exactly one layer.
  Error e = Error::Wrap("load", Error::Wrap("inner", Error::FromErrno(ENOENT, "open", "x.json")));
  EXPECT_EQ(e.message(), "load: inner: open x.json: No such file or directory");
  EXPECT_TRUE(e.Is(std::errc::no_such_file_or_directory));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner: open x.json: No such file or directory");
  EXPECT_FALSE(Error("plain").Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace quenlatch
