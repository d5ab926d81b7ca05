#pragma once

#include <string>

#include "base/error.h"
#include "engine/pipeline.h"

namespace quenlatch::cli {

// The scan the scan command runs on what the user named: a directory, a
// scannable file, or a package tarball, which is unpacked and scanned. A
// path that is missing or unreadable, or a file that is neither scannable
// nor a tarball, is an error: nothing scanned must never read as SAFE.
Result<engine::ScanResult> ScanTarget(const std::string& path, const engine::ScanOptions& options);

}  // namespace quenlatch::cli
