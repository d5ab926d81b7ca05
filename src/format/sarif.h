#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "types/finding.h"

namespace quenlatch::format {

// A SARIF 2.1.0 log of one run: the rules as the driver's reporting
// descriptors (the built-in ones, and any other rule the findings name),
// one result per finding located by its file as a relative URI, and the
// run's properties written by the caller inside their object. Indented,
// no trailing newline.
std::string Sarif(const std::vector<types::Finding>& findings,
                  const std::function<void(json::Writer&)>& properties);

// "verdict" and "score": how a run's properties, or a package among them,
// give a verdict.
void WriteVerdict(json::Writer& w, std::string_view status, int64_t score);

// A relative path as a URI reference: every byte but letters, digits,
// "-._~" and "/" percent-encoded, so that no name can pass for a scheme,
// a query or a fragment.
std::string PathURI(std::string_view path);

}  // namespace quenlatch::format
