#include "cli/color.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/decision.h"

namespace quenlatch::cli {
namespace {

std::string paint(std::string_view escape, std::string_view s) {
  std::string out(escape);
  out.append(s).append("\033[0m");
  return out;
}

}  // namespace

bool IsTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string Green(std::string_view s) { return paint("\033[32m", s); }
std::string Yellow(std::string_view s) { return paint("\033[33m", s); }
std::string Red(std::string_view s) { return paint("\033[31m", s); }

std::string ColorStatus(std::string_view status) {
  if (status == engine::kSafe) return Green(status);
  if (status == engine::kWarning) return Yellow(status);
  if (status == engine::kBlocked) return Red(status);
  return std::string(status);
}

}  // namespace quenlatch::cli
