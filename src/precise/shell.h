#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "precise/facts.h"

// Install scripts read as shell: a command line is split into simple
// commands (lists, pipelines, background jobs, subshells, command
// substitutions), wrappers such as `sh -c`, `cmd /c`, `nohup` or `start /B`
// are opened, and what each command does is judged from its words.
namespace quenlatch::precise {

struct ShellCommand {
  std::vector<std::string> words;  // quotes removed; $VAR and $(...) kept as written
  // Redirections: the operator (">", ">>", "<", ">&", "&>", "2>") and its target.
  std::vector<std::pair<std::string, std::string>> redirects;
  bool background = false;  // ends with a single &
  bool pipedIn = false;     // reads the previous command's output
  bool pipedOut = false;    // its output goes to the next command
  bool detached = false;    // started through nohup, setsid or start /B
  uint32_t offset = 0;      // where it starts in the text read
};

// The simple commands of a command line, in order, with the ones inside
// command substitutions and shell wrappers (sh -c "...") listed too. depth
// bounds the wrappers opened inside one another.
std::vector<ShellCommand> SplitShell(std::string_view text, int depth = 0);

// The facts of shell text: what its commands do. JavaScript run with
// `node -e` is returned for the caller to analyze.
void AnalyzeShellCommands(std::string_view text, FileFacts& out, std::vector<std::string>* inlineCode = nullptr);

// Whether a program (its last path component, any case, with or without
// .exe) is an interactive desktop application: a calculator, an editor, a
// paint program. Nothing a package needs to start on its own.
bool IsDesktopProgram(std::string_view word);

// A PowerShell -EncodedCommand argument (base64 of UTF-16LE) as text, or
// nothing.
std::string DecodePowerShell(std::string_view b64);

}  // namespace quenlatch::precise
