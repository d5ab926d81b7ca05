/*
 * Exercises the report store on real files under a temporary directory: directory creation, file
 * mode, byte-exact round trips, overwriting, and the error prefixes of Save and Load.
 */
#include "report/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace quenlatch::report {
namespace {

using testing::ReadAll;
using testing::TempDir;

TEST(Store, SaveCreatesDirectoriesAndRoundTripsByteForByte) {
  TempDir t;
  // Neither a nor b exists yet, so Save must create all three levels.
  const std::string dir = t / "a/b/reports";
  auto r = New({{"DynamicEval", "uses <dynamic> & code", 50}}, 50, "WARNING");
  ASSERT_TRUE((Save(dir, *r)).ok());
  const std::string file = dir + "/" + r->id + ".json";
  EXPECT_EQ(ReadAll(file), JSON(*r));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  Result<Report> back = Load(dir, r->id);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(JSON(*back), JSON(*r));

  // Saving the same identifier again leaves the second report.
  Report second = *r;
  second.risk = 7;
  ASSERT_TRUE((Save(dir, second)).ok());
  EXPECT_EQ(Load(dir, r->id)->risk, 7);
}

TEST(Store, LoadFailuresAllReadLoad) {
  TempDir t;
  // Each entry fails at a different stage: parse, a string where risk needs a number, and a
  // directory where a file is expected.
  t.Write("r/bad.json", "{not json");
  t.Write("r/str.json", R"({"risk": "high"})");
  t.Write("r/extra.json", R"({"report_id": "x", "other": 1})");
  t.Write("r/y.json", "{}");
  t.Mkdir("r/dir.json");
  t.Write("secret.json", "{}");
  for (const char* id :
       {"missing", "bad", "str", "dir", "", ".", "..", "../secret", "a/b", "a\\b", "c:x", "y.json"}) {
    Result<Report> r = Load(t / "r", id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message().rfind("load: ", 0), 0u) << r.error().message();
  }
  EXPECT_TRUE(Load(t / "r", "missing").error().Is(std::errc::no_such_file_or_directory));

  // The unknown key "other" does not stop decoding.
  Result<Report> extra = Load(t / "r", "extra");
  ASSERT_TRUE(extra.ok());
  EXPECT_FALSE(extra->signals.has_value());  // the key was missing
  EXPECT_EQ(JSON(*extra),
            "{\n  \"report_id\": \"x\",\n  \"risk\": 0,\n  \"status\": \"\",\n  \"signals\": null,\n"
            "  \"summary\": \"\"\n}");
}

TEST(Store, SaveErrors) {
  TempDir t;
  t.Write("file", "x");
  auto r = New({}, 0, "SAFE");
  // A regular file stands where a parent directory is needed, so creating the directory fails.
  Status mk = Save(t / "file/sub", *r);
  ASSERT_FALSE(mk.ok());
  EXPECT_EQ(mk.error().message().rfind("save: ", 0), 0u);
  // A failed write is passed on unchanged.
  t.Mkdir("r/" + r->id + ".json");
  Status wr = Save(t / "r", *r);
  ASSERT_FALSE(wr.ok());
  EXPECT_EQ(wr.error().message().rfind("open ", 0), 0u) << wr.error().message();
}

}  // namespace
}  // namespace quenlatch::report
