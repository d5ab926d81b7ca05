/*
 * Checks that engines are found by exact name under stable cache keys, and that aggregation,
 * boosts and Classify give the expected score and word for sets of built-in signals.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "engine/boosts.h"
#include "engine/decision.h"
#include "precise/catalogue.h"
#include "rules/rules.h"
#include "scanner/aggregator.h"

namespace quenlatch::engine {
namespace {

// Gives the signal the severity of the built-in rule of that name, with the rule name as the
// default message; an unknown rule throws, so a misspelt row fails the test instead of scoring
// silently.
types::Signal signalOf(const std::string& rule, const std::string& message = "") {
  for (const auto& r : rules::BuiltinRules()) {
    if (r->Name() == rule) return {rule, message.empty() ? rule : message, r->Severity()};
  }
  throw std::runtime_error(rule);
}

// The profile names the command line and the configuration accept, and
// the cache keys they judge under: a key once written must still be found.
TEST(Engine, ProfilesByNameAndTheirCacheKeys) {
  ASSERT_EQ(Find("standard"), &Standard());
  const Engine* precise = Find("precise");
  ASSERT_NE(precise, nullptr);
  EXPECT_EQ(precise->Name(), "precise");
  // Names must match exactly: case changes, a trailing space and empty text all give null.
  for (const char* name : {"", "Standard", "PRECISE", "precise ", "strict"})
    EXPECT_EQ(Find(name), nullptr) << name;

  const std::string tarball = "not really a tarball";
  EXPECT_EQ(CacheKey(tarball, Standard()), cache::Hash(tarball));
  // The precise key is the hash of the version prefix, a colon and the plain digest, in the order
  // CacheKey builds it.
  EXPECT_EQ(CacheKey(tarball, *precise),
            cache::Hash("precise-" + precise::RulesVersion() + ":" + cache::Hash(tarball)));
}

TEST(Engine, ScoreTable) {
  struct Row {
    std::vector<types::Signal> fired;
    int64_t score;
    std::string_view status;
  };
  const types::Signal sh = signalOf("ShellExec"), ev = signalOf("DynamicEval"),
                      net = signalOf("NetworkAccess"), env = signalOf("EnvAccess"),
                      ob1 = signalOf("Obfuscation", "a"), ob2 = signalOf("Obfuscation", "b"),
                      cp = signalOf("ChildProcess");
  const std::vector<Row> rows = {
      {{}, 0, "SAFE"},
      {{cp}, 20, "SAFE"},
      {{net}, 30, "WARNING"},
      {{env, cp}, 50, "WARNING"},
      {{ev, cp}, 70, "BLOCKED"},
      {{net, env}, 85, "BLOCKED"},
      {{ob1, ev}, 110, "BLOCKED"},
      {{ev, net, env}, 135, "BLOCKED"},
      {{ev, net, env, ob1, ob2, cp}, 245, "BLOCKED"},
      {{sh}, 100, "BLOCKED"},
      {{sh, ev, net, env, ob1, ob2, cp}, 100, "BLOCKED"},
  };
  for (const Row& row : rows) {
    scanner::Aggregation agg = scanner::Aggregate({{"f", row.fired}});
    const int64_t score = ApplyBoosts(agg.signals, agg.total);
    EXPECT_EQ(score, row.score) << row.fired.size() << " signals";
    EXPECT_EQ(RatingWord(Classify(score)), row.status) << score;
  }
}

TEST(Engine, ClassifyBoundaries) {
  // Negative scores are safe; 30 and 70 are the first warning and blocked scores.
  EXPECT_EQ(Classify(-5), Rating::kSafe);
  EXPECT_EQ(Classify(29), Rating::kSafe);
  EXPECT_EQ(Classify(30), Rating::kWarning);
  EXPECT_EQ(Classify(69), Rating::kWarning);
  EXPECT_EQ(Classify(70), Rating::kBlocked);
  for (Rating r : {Rating::kSafe, Rating::kWarning, Rating::kBlocked}) EXPECT_EQ(ParseRating(RatingWord(r)), r);
  // ParseRating is case- and space-sensitive.
  for (const char* word : {"", "safe", "ALLOWED", "BLOCKED "}) EXPECT_EQ(ParseRating(word), std::nullopt) << word;
}

}  // namespace
}  // namespace quenlatch::engine
