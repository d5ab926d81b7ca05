/*
 * Writes one line per intercepted tarball, as plain text or, when a formatter is set, with the
 * same values also given as named facts.
 */
#include "proxy/log.h"

#include "base/log.h"

namespace quenlatch::proxy {

void LogIntercept(const std::string& name, const std::string& decision, int64_t risk, int64_t signals,
                  const std::string& reportID) {
  const std::string line =
      "[" + name + "] " + decision + " risk=" + std::to_string(risk) + " files=" + std::to_string(signals);
  // Without a formatter, the report id is written nowhere.
  if (!log::HasFormatter()) return log::Line(line);
  log::LineWithFacts(line, {{"package", name},
                            {"decision", decision},
                            {"risk", std::to_string(risk), true},
                            {"files", std::to_string(signals), true},
                            {"report_id", reportID}});
}

}  // namespace quenlatch::proxy
