/*
 * Checks SharedLists against a fake store and a hand-moved clock. The allow part must join the
 * local and shared lists and be re-read once per 10-second interval. The known-malicious index
 * must be fetched only when its stamp changes. ShareFeed writes into the same fake the lists read
 * from.
 */
#include "proxy/shared_lists.h"

#include <map>

#include <gtest/gtest.h>

namespace quenlatch::proxy {
namespace {

using namespace std::chrono_literals;

// A store whose shared values the test sets, or makes unreadable.
class FakeStore : public store::Store {
 public:
  std::optional<std::string> allow;
  // Every shared value but "allow" comes from this map, and SaveShared fills it, so what ShareFeed
  // writes is what later reads return.
  std::map<std::string, std::string> values;
  bool down = false;
  int reads = 0;

  Result<std::optional<std::string>> LoadShared(const std::string& name) override {
    // Failing reads count too. One refresh makes three reads, and a fourth when a changed stamp is
    // present.
    ++reads;
    if (down) return Error("store down");
    if (name == "allow") return allow;
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Status SaveShared(const std::string& name, const std::string& text) override {
    values[name] = text;
    return Status::Ok();
  }
  Status SaveSharedFor(const std::string& name, const std::string& text, std::chrono::milliseconds) override {
    return SaveShared(name, text);
  }
  std::shared_ptr<const report::Report> CheckScan(const store::ScanKey&) override { return nullptr; }
  store::Kept KeepScan(const store::ScanKey&, const report::Report&, const report::Findings&) override {
    return {};
  }
  Status SaveReport(const report::Report&) override { return Status::Ok(); }
  Result<report::Report> LoadReport(const std::string&) override { return Error("none"); }
  Status SaveFindings(const std::string&, const report::Findings&) override { return Status::Ok(); }
  Result<report::Findings> LoadFindings(const std::string&) override { return Error("none"); }
  std::string Describe() const override { return "fake"; }
  std::string State() override { return "up"; }
};

TEST(SharedLists, JoinsTheLocalAllowListAndFollowsTheStoreOncePerInterval) {
  FakeStore st;
  auto local = std::make_shared<policy::AllowList>();
  ASSERT_FALSE(local->Add("mine"));
  auto now = std::chrono::steady_clock::time_point{};
  // The clock starts at the epoch, where nextAt_ also starts, so the first Current reads the
  // store.
  SharedLists lists(st, local, 10s, [&] { return now; });

  auto allows = [&](const char* name, const char* version = "") {
    std::shared_ptr<const policy::AllowList> l = lists.Current().allow;
    return l && l->Allows(name, version);
  };
  EXPECT_TRUE(allows("mine"));
  EXPECT_FALSE(allows("theirs"));

  st.allow = R"(["theirs@2.0.0", "@corp/*", 7])";
  now += 9s;
  EXPECT_FALSE(allows("theirs", "2.0.0"));  // not read again within the interval
  now += 1s;
  EXPECT_TRUE(allows("theirs", "2.0.0"));
  EXPECT_TRUE(allows("@corp/x"));
  EXPECT_TRUE(allows("mine"));
  EXPECT_FALSE(allows("theirs", "2.0.1"));
  const int reads = st.reads;
  EXPECT_TRUE(allows("mine"));
  // The read at 10s moved the next one to 20s, so this call reaches nothing.
  EXPECT_EQ(st.reads, reads);

  // An unreadable store leaves the last list in force; a list that is not
  // one leaves the local list alone.
  st.down = true;
  now += 10s;
  EXPECT_TRUE(allows("@corp/x"));
  st.down = false;
  st.allow = R"({"theirs": true})";
  now += 10s;
  // At 30s the shared value is an object, not an array, so it is logged and only the local list
  // remains.
  EXPECT_FALSE(allows("@corp/x"));
  EXPECT_TRUE(allows("mine"));

  // Withdrawn: nothing but the local list.
  st.allow.reset();
  now += 10s;
  EXPECT_TRUE(allows("mine"));
  FakeStore none;
  // With nothing shared and no local list, the allow part stays null.
  EXPECT_EQ(SharedLists(none, nullptr, 10s).Current().allow, nullptr);
}

TEST(SharedLists, TheKnownMaliciousListIsFetchedWhenItsStampChanges) {
  FakeStore st;
  auto now = std::chrono::steady_clock::time_point{};
  SharedLists lists(st, nullptr, 10s, [&] { return now; });
  // Nothing is shared yet, so the first refresh records an absent stamp and no index.
  EXPECT_EQ(lists.Current().feed, nullptr);

  feed::Index index;
  index.Add({.id = "MAL-1", .affected = {{.name = "evil", .versions = {"1.0.0"}, .spans = {}}}});
  index.setUpdated(1000);
  ASSERT_TRUE((ShareFeed(st, index)).ok());
  now += 10s;
  // The stamp changed from absent, so takeFeed reads "feed" and parses it into a new index.
  std::shared_ptr<const feed::Index> got = lists.Current().feed;
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Lookup("evil", "1.0.0"), "MAL-1");

  // The same stamp: the index is not fetched again.
  st.values[kSharedFeed] = "garbage";
  now += 10s;
  // Pointer equality shows the index object was kept, though the stored text is no longer an
  // index.
  EXPECT_EQ(lists.Current().feed, got);
  // A new stamp over an index that does not parse: none.
  st.values[kSharedFeedStamp] = "other";
  now += 10s;
  // The new stamp makes takeFeed read "garbage", which fails to parse, so it is logged and the
  // index becomes null.
  EXPECT_EQ(lists.Current().feed, nullptr);
}

}  // namespace
}  // namespace quenlatch::proxy
