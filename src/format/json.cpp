#include "format/verdict.h"

namespace quenlatch::format {

std::string JSON(const Verdict& v) {
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  report::WriteMembers(w, v.report);
  report::WriteFindings(w, v.findings);
  w.EndObject();
  return w.take();
}

}  // namespace quenlatch::format
