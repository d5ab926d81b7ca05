#pragma once

#include <string_view>

#include "http/server.h"
#include "proxy/server.h"

// A refusal the proxy can show on request, with no registry involved: a
// built-in harmless sample whose text the rules always flag (it is never
// run, and never sent). `quenlatch doctor` asks for it to see that the
// running proxy really refuses.
namespace quenlatch::proxy {

// A path no registry package can have ("-" is not a package name).
inline constexpr std::string_view kSelfTestPath = "/-/quenlatch/refusal-test.tgz";
inline constexpr std::string_view kSelfTestPackage = "quenlatch-refusal-test";

// Scans the sample with the proxy's engine and answers as for a tarball
// download: 403 with the block body when the proxy's threshold and
// allow-list refuse it, else 200 with a short text. Nothing is saved and
// nothing goes into the ledger. It costs one scan of two small files.
void ServeSelfTest(int64_t threshold, const engine::Engine& engine, const Policy& policy,
                   http::ResponseWriter& w);

}  // namespace quenlatch::proxy
