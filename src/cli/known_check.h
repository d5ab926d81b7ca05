#pragma once

#include <optional>
#include <string>

#include "feed/index.h"
#include "proxy/pipeline.h"

// scan and audit against the known-malicious list, when there is one.
namespace quenlatch::cli {

// The index in the state directory; nothing when there is none. An index
// that does not read is reported on standard error and not used.
std::optional<feed::Index> LoadKnownIndex();

// Marks the result BLOCKED, with the advisory as its reason, when the
// index lists name@version.
void MarkIfListed(const std::optional<feed::Index>& index, const std::string& name,
                  const std::string& version, proxy::ScanResult& result);

}  // namespace quenlatch::cli
