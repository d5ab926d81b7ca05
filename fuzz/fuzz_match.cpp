// Arbitrary bytes through both rule engines: for every built-in pattern,
// Vectorscan must find it exactly when RE2 does, and the one-pass matcher
// must give the signals of the rules' own checks.
#include <cstdlib>
#include <string_view>

#include "rules/matcher.h"
#include "rules/regex.h"
#include "rules/rules.h"
#include "rules/vectorscan.h"

namespace {

using namespace quenlatch;

struct Engines {
  types::RuleList rules = rules::BuiltinRules();
  rules::Matcher matcher{rules};
  std::vector<std::string_view> patterns;
  std::shared_ptr<const rules::VectorscanSet> fast;

  Engines() {
    for (const auto& r : rules) {
      for (const types::Pattern& p : r->Patterns()) patterns.push_back(p.regex);
    }
    fast = rules::VectorscanSet::For(patterns);
    if (rules::VectorscanSet::Available() && fast == nullptr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Engines e;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (e.fast != nullptr) {
    auto hits = e.fast->Match(text);
    if (!hits) std::abort();
    for (size_t i = 0; i < e.patterns.size(); ++i) {
      if ((*hits)[i] != RE2::PartialMatch(text, rules::Compiled(e.patterns[i]))) std::abort();
    }
  }
  std::vector<types::Signal> want;
  for (const auto& r : e.rules) {
    if (auto msg = r->Check(text)) want.push_back({std::string(r->Name()), *msg, r->Severity()});
  }
  if (e.matcher.Match(text) != want) std::abort();
  return 0;
}
