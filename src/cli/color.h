#pragma once

#include <string>
#include <string_view>

namespace quenlatch::cli {

// Whether standard output is a character device (a terminal, or /dev/null).
bool IsTerminal();

std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Red(std::string_view s);

// SAFE in green, WARNING in yellow, BLOCKED in red; anything else as is.
std::string ColorStatus(std::string_view status);

}  // namespace quenlatch::cli
