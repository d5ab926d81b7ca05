#pragma once

#include <cstdint>
#include <string>

#include "base/defaults.h"
#include "engine/engine.h"
#include "flags/flags.h"
#include "format/verdict.h"

namespace quenlatch::cli {

// The flags that choose how a verdict is shown, shared by the commands
// that show one.
struct OutputFlags {
  std::string* format = nullptr;  // "" (the command's own default), text, json or sarif
  std::string* color = nullptr;   // auto, always or never
  std::string* failOn = nullptr;  // "", WARNING or BLOCKED
  std::string* output = nullptr;  // a file to write as well; null when the command has none

  // Defines -format, -color and -fail-on (and -output when withOutput).
  static OutputFlags Define(flags::FlagSet& set, bool withOutput);

  // Rejects values outside the choices as the flag parser rejects a bad
  // value: the message and the set's listing on standard error, status 2.
  void Check(const flags::FlagSet& set) const;

  // Whether text for standard output is coloured: always; never; or, for
  // auto, on a terminal when NO_COLOR is unset or empty.
  bool ColorStdout() const;
  bool ColorFile() const { return *color == "always"; }

  // The exit status for a verdict: 3 when -fail-on is given and the
  // verdict is at or above it, else 0.
  int StatusFor(const std::string& verdict) const;
};

// How scan and audit describe -workers; the servers say kServerWorkersHelp.
inline constexpr const char* kWorkersHelp = "number of concurrent workers";
inline constexpr const char* kServerWorkersHelp = "number of scan workers";

// The flags that choose how the files are scanned, shared by the commands
// that scan: -workers and -profile.
struct ScanFlags {
  int64_t* workers = nullptr;
  std::string* profile = nullptr;  // standard or precise

  // The defaults are the built-in ones unless a command's configuration
  // file says otherwise.
  static ScanFlags Define(flags::FlagSet& set, const char* workersHelp = kWorkersHelp,
                          int64_t workers = defaults::kWorkers,
                          const std::string& profile = defaults::kProfile);

  // The engine the profile names; a name that is neither ends the process
  // with "error: ..." and status 1.
  const engine::Engine& Engine() const;

  // The scan's options, locating findings when asked (Engine()).
  engine::ScanOptions Options(bool findings) const;
};

// Writes text to standard output and, when file is not empty, the file
// text (created with mode 0644, or truncated). A file that cannot be
// written ends the process with "error: ..." and status 1.
void Emit(const std::string& text, const std::string& file, const std::string& fileText);

// Shows a verdict in the chosen format on standard output and in the
// -output file. Without -format: the report alone, as it always was,
// after the verdict line on a terminal when verdictLine is set.
void ShowVerdict(const format::Verdict& v, const OutputFlags& out, bool verdictLine);

}  // namespace quenlatch::cli
