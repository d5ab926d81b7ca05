#pragma once

#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/verdict.h"
#include "policy/package.h"

// Packages the known-malicious list names, judged without a download.
namespace quenlatch::engine {

// The reason to refuse the release, "known malicious package (MAL-...)",
// when the policy's feed lists it.
std::optional<std::string> KnownMalicious(const Policy& policy, const policy::PackageRef& pkg);

// Turns a scan's result into a refusal for a listed package: a signal of
// its own ahead of the others, risk 100, status BLOCKED and a new report.
void MarkKnownMalicious(ScanResult& result, const std::string& reason);

}  // namespace quenlatch::engine
