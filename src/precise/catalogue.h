#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "precise/facts.h"

// The precise profile's rules as data: each rule names the facts a file
// must hold, when the file must run, its severity and its sentence. The
// judge applies them in order over each file's fact index.
namespace quenlatch::precise {

// When a file's code counts.
enum class When : uint8_t {
  kAnyTime,      // wherever it is
  kInstallTime,  // run by an install script, or by what it requires
  kLoaded,       // at install time, or in a sample of files with no manifest
  kLibrary,      // only in code that runs neither at install time nor bare
};

struct RuleContext;

struct Rule {
  std::string_view id;        // the signal's name
  int64_t severity;
  std::array<Fact, 3> needs;  // facts the file must hold, kNone for none
  When when;
  // The sentence; "{detail}" becomes the first needed fact's detail (or
  // what the predicate chose), "{when}" says " at install time" when it is.
  std::string_view message;
  // A further condition over the file's facts; it may choose the evidence
  // the finding points at and the detail the sentence quotes.
  bool (*predicate)(RuleContext& context) = nullptr;
};

std::span<const Rule> Catalogue();

// The version of the verdicts the precise profile gives: a digest of the
// catalogue together with the version of the fact extractors. Cached
// verdicts of another version are never served.
std::string RulesVersion();

}  // namespace quenlatch::precise
