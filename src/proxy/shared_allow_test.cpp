/*
 * Drives SharedAllow with a fake store and a hand-moved clock. It checks the joined lists, one
 * store read per 10-second interval, and what an unreadable, malformed or withdrawn shared value
 * leaves in force.
 */
#include "proxy/shared_allow.h"

#include <gtest/gtest.h>

namespace quenlatch::proxy {
namespace {

using namespace std::chrono_literals;

// A store whose shared allow-list the test sets, or makes unreadable.
class FakeStore : public store::Store {
 public:
  std::optional<std::string> allow;
  bool down = false;
  int reads = 0;

  // Failing calls count too, so the test can tell whether Current reached the store at all.
  Result<std::optional<std::string>> LoadShared(const std::string& name) override {
    ++reads;
    if (down) return Error("store down");
    return name == "allow" ? allow : std::nullopt;
  }
  Status SaveShared(const std::string&, const std::string&) override { return std::nullopt; }
  std::shared_ptr<const report::Report> CheckScan(const store::ScanKey&) override { return nullptr; }
  store::Kept KeepScan(const store::ScanKey&, const report::Report&, const report::Findings&) override {
    return {};
  }
  Status SaveReport(const report::Report&) override { return std::nullopt; }
  Result<report::Report> LoadReport(const std::string&) override { return Error("none"); }
  Status SaveFindings(const std::string&, const report::Findings&) override { return std::nullopt; }
  Result<report::Findings> LoadFindings(const std::string&) override { return Error("none"); }
  std::string Describe() const override { return "fake"; }
  std::string State() override { return "up"; }
};

TEST(SharedAllow, JoinsTheLocalListAndFollowsTheStoreOncePerInterval) {
  FakeStore st;
  auto local = std::make_shared<policy::AllowList>();
  ASSERT_FALSE(local->Add("mine"));
  // The clock starts at the epoch, where nextAt_ also starts, so the first Current is due. It
  // reads the absent value, finds it unchanged and keeps the local list.
  auto now = std::chrono::steady_clock::time_point{};
  SharedAllow allow(st, local, 10s, [&] { return now; });

  auto allows = [&](const char* name, const char* version = "") {
    std::shared_ptr<const policy::AllowList> l = allow.Current();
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
  EXPECT_EQ(st.reads, reads);

  // An unreadable store leaves the last list in force; a list that is not
  // one leaves the local list alone.
  st.down = true;
  // The read at 20s fails, so the list built at 10s stays, and the next read is due at 30s.
  now += 10s;
  EXPECT_TRUE(allows("@corp/x"));
  st.down = false;
  st.allow = R"({"theirs": true})";
  now += 10s;
  // At 30s the value parses to an object rather than an array, so only the local list is left.
  EXPECT_FALSE(allows("@corp/x"));
  EXPECT_TRUE(allows("mine"));

  // Withdrawn: nothing but the local list.
  st.allow.reset();
  now += 10s;
  EXPECT_TRUE(allows("mine"));
  FakeStore none;
  // The absent value matches the unset last text, so refresh returns early and the null local list
  // stays the result.
  EXPECT_EQ(SharedAllow(none, nullptr, 10s).Current(), nullptr);
}

}  // namespace
}  // namespace quenlatch::proxy
