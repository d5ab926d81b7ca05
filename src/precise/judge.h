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

Judgement Judge(const Manifest& manifest, const std::vector<JudgedFile>& files);

}  // namespace quenlatch::precise
