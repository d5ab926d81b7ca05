#include "proxy/log.h"

#include "base/log.h"

namespace quenlatch::proxy {

void LogIntercept(const std::string& name, const std::string& decision, int64_t risk, int64_t signals) {
  log::Line("[" + name + "] " + decision + " risk=" + std::to_string(risk) +
            " files=" + std::to_string(signals));
}

}  // namespace quenlatch::proxy
