#pragma once

#include <optional>
#include <string>
#include <vector>

// Running other programs: no shell, arguments passed as they are.
namespace quenlatch::process {

// Where the child's standard output and error go; its input is always the
// null device.
enum class Output { kDiscard, kInherit };

// The program's path: a name with a slash as it is; otherwise the first
// executable file of that name in a directory of PATH. Directories that
// are not absolute (an empty element, ".") are passed over, so that a
// program lying in the current directory is never picked up by mistake.
std::optional<std::string> LookPath(const std::string& name);

// Runs argv[0] with the arguments and waits for it. The exit status, or -1
// when there is none: the program was not found, did not start, or was
// killed by a signal.
int Run(const std::vector<std::string>& argv, Output output);

}  // namespace quenlatch::process
