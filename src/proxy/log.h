#pragma once

#include <cstdint>
#include <string>

namespace quenlatch::proxy {

// The one log line of an intercepted tarball: "[name] DECISION risk=N
// files=N", where files counts the scan's signals. The report's id is
// among the facts of the line in the JSON form; the text form leaves it out.
void LogIntercept(const std::string& name, const std::string& decision, int64_t risk, int64_t signals,
                  const std::string& reportID = "");

}  // namespace quenlatch::proxy
