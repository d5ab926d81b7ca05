#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "precise/facts.h"
#include "precise/manifest.h"
#include "types/finding.h"
#include "types/signal.h"

// Weighs the facts of a package in combination: a capability alone is
// ordinary; collection together with a destination, decoding together with
// evaluation, anything at install time, is what separates malware.
namespace quenlatch::precise {

struct JudgedFile {
  std::string rel;
  bool installTime = false;
  FileFacts facts;
};

struct Judgement {
  std::vector<types::Signal> signals;  // one per rule, most severe first
  std::vector<types::Finding> findings;
  int64_t score = 0;
};

// What a catalogue rule's predicate sees and may change: the evidence the
// finding points at, a second place (a flow's sink), the sentence's detail.
struct RuleContext {
  const FileFacts& facts;
  bool installTime;
  bool bare;
  const Evidence* at;
  const Evidence* also;
  std::string detail;
};

// bare: the package has no manifest, so any of its code may be what runs.
Judgement Judge(const Manifest& manifest, const std::vector<JudgedFile>& files, bool bare = false);

}  // namespace quenlatch::precise
