/*
 * Checks that each state path follows QUENLATCH_HOME when it is unset, empty, absolute, ends in a
 * slash, or is relative. The fixture saves the variable before each test and restores or unsets it
 * afterwards, since setenv changes it for the whole process.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

namespace quenlatch::state {
namespace {

// Restores QUENLATCH_HOME as it was, whatever the test set.
class StateDir : public ::testing::Test {
 protected:
  // had_ tells unset apart from set-to-empty, which saved_ alone cannot.
  void SetUp() override {
    const char* v = std::getenv(kHomeEnv);
    if (v != nullptr) saved_ = v;
    had_ = v != nullptr;
  }
  void TearDown() override {
    if (had_) {
      ::setenv(kHomeEnv, saved_.c_str(), 1);
    } else {
      ::unsetenv(kHomeEnv);
    }
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(StateDir, EveryPathFollowsTheHomeVariable) {
  struct Case {
    const char* home;  // nullptr: unset
    std::string dir;
  };
  const std::vector<std::pair<std::function<std::string()>, std::string>> paths = {
      {ConfigPath, "config.json"}, {ReportsDir, "reports"}, {CacheDir, "cache"},
      {FindingsDir, "findings"},   {FeedDir, "feed"},       {NpmSavedPath, "npm-saved.json"},
      {ClientsDir, "clients"},
  };
  for (const Case& c : std::vector<Case>{{nullptr, ".quenlatch"},
                                         {"", ".quenlatch"},
                                         {"/srv/q", "/srv/q"},
                                         {"/srv/q/", "/srv/q"},
                                         {"rel/dir", "rel/dir"}}) {
    if (c.home == nullptr) {
      ::unsetenv(kHomeEnv);
    } else {
      ::setenv(kHomeEnv, c.home, 1);
    }
    // Dir returns the value as it is, trailing slash included, while the joined paths keep one
    // slash: "/srv/q/" gives "/srv/q/config.json".
    EXPECT_EQ(Dir(), c.home == nullptr || *c.home == '\0' ? ".quenlatch" : c.home);
    for (const auto& [fn, name] : paths) EXPECT_EQ(fn(), c.dir + "/" + name) << c.dir;
  }
}

}  // namespace
}  // namespace quenlatch::state
