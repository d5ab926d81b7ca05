#pragma once

#include <optional>
#include <string>

#include "engine/pipeline.h"
#include "feed/index.h"

// scan and audit against the known-malicious list, when there is one.
namespace quenlatch::cli {

// The index in the state directory; nothing when there is none. An index
// that does not read is reported on standard error and not used.
std::optional<feed::Index> LoadKnownIndex();

// Marks the result BLOCKED, with the advisory as its reason, when the
// index lists name@version.
void MarkIfListed(const std::optional<feed::Index>& index, const std::string& name,
                  const std::string& version, engine::ScanResult& result);

}  // namespace quenlatch::cli
