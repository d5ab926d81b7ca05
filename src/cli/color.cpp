/*
 * Wraps text in ANSI colour escapes, each closed by a reset, and colours a status word by the
 * rating it parses to; IsTerminal tells whether standard output is a character device.
 */
#include "cli/color.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/decision.h"

namespace quenlatch::cli {
namespace {

// The trailing reset keeps the colour from running into whatever is written next.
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
  const std::optional<engine::Rating> r = engine::ParseRating(status);
  // A word that is not a rating comes back unchanged and uncoloured.
  if (!r) return std::string(status);
  switch (*r) {
    case engine::Rating::kSafe:
      return Green(status);
    case engine::Rating::kWarning:
      return Yellow(status);
    case engine::Rating::kBlocked:
      // BLOCKED leaves the switch and reaches the red return below it.
      break;
  }
  return Red(status);
}

}  // namespace quenlatch::cli
