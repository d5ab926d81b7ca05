/*
 * Reads and checks the flags that choose a verdict's format, colour and exit status, and prints
 * the verdict to standard output and an optional file. Commands call Define before parsing, Check
 * after it, then ShowVerdict and StatusFor. ScanFlags turns -workers and -profile into scan
 * options, ending the process on an unknown profile.
 */
#include "cli/output.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/io.h"
#include "cli/color.h"
#include "cli/commands.h"
#include "engine/decision.h"

namespace quenlatch::cli {
namespace {

// Ends the process with status 2, like the flag parser's own rejections, so a bad value reads the
// same as a bad flag.
[[noreturn]] void badValue(const flags::FlagSet& set, const std::string& flag, const std::string& value,
                           const std::string& why) {
  io::Stderr("invalid value " + flags::Quote(value) + " for flag -" + flag + ": " + why + "\n" + set.Usage());
  ExitNow(2);
}

}  // namespace

// The fields point at values the set owns and fills on Parse, so they are read only after it;
// output stays null without withOutput.
OutputFlags OutputFlags::Define(flags::FlagSet& set, bool withOutput) {
  OutputFlags f;
  f.format = set.String("format", "", "output format: text, json or sarif");
  f.color = set.String("color", "auto", "colour text output: auto, always or never");
  f.failOn = set.String("fail-on", "", "exit with status 3 when the verdict is at least WARNING or BLOCKED");
  if (withOutput) f.output = set.String("output", "", "write report to file");
  return f;
}

void OutputFlags::Check(const flags::FlagSet& set) const {
  if (!format->empty() && *format != "text" && *format != "json" && *format != "sarif") {
    badValue(set, "format", *format, "must be text, json or sarif");
  }
  if (*color != "auto" && *color != "always" && *color != "never") {
    badValue(set, "color", *color, "must be auto, always or never");
  }
  // An unparsable value and one that parses to the safe rating both fall to kSafe and are refused,
  // leaving only the ratings above it.
  if (!failOn->empty() && engine::ParseRating(*failOn).value_or(engine::Rating::kSafe) == engine::Rating::kSafe) {
    badValue(set, "fail-on", *failOn, "must be WARNING or BLOCKED");
  }
}

bool OutputFlags::ColorStdout() const {
  if (*color == "always") return true;
  if (*color == "never") return false;
  const char* noColor = std::getenv("NO_COLOR");
  return IsTerminal() && (noColor == nullptr || *noColor == '\0');
}

int OutputFlags::StatusFor(const std::string& verdict) const {
  if (failOn->empty()) return 0;
  // With -fail-on WARNING, a verdict whose gravity is at least WARNING's gives 3.
  return format::Gravity(verdict) >= format::Gravity(*failOn) ? 3 : 0;
}

ScanFlags ScanFlags::Define(flags::FlagSet& set, const char* workersHelp, int64_t workers,
                            const std::string& profile) {
  ScanFlags f;
  f.workers = set.Int("workers", workers, workersHelp);
  f.profile = set.String("profile", profile, "detection profile: standard or precise");
  return f;
}

const engine::Engine& ScanFlags::Engine() const {
  const engine::Engine* e = engine::Find(*profile);
  if (e == nullptr) Fail("invalid profile \"" + *profile + "\": want standard or precise");
  return *e;
}

engine::ScanOptions ScanFlags::Options(bool findings) const {
  return {.workers = *workers, .findings = findings, .engine = &Engine()};
}

// Standard output is written first, so it holds the text even when writing the file then fails.
void Emit(const std::string& text, const std::string& file, const std::string& fileText) {
  io::Stdout(text);
  if (file.empty()) return;
  if (auto err = fs::WriteFile(file, fileText, 0644); !err.ok()) Fail(err.error().message());
}

void ShowVerdict(const format::Verdict& v, const OutputFlags& out, bool verdictLine) {
  // Empty when the command defines no -output, which makes Emit skip the file.
  const std::string& file = out.output ? *out.output : std::string();
  const std::string& fmt = *out.format;
  // The file is coloured only for -color always, since auto is decided by whether standard output
  // is a terminal.
  if (fmt == "text") return Emit(format::Text(v, out.ColorStdout()), file, format::Text(v, out.ColorFile()));
  if (fmt == "json") {
    const std::string text = format::JSON(v) + "\n";
    return Emit(text, file, text);
  }
  if (fmt == "sarif") {
    const std::string text = format::VerdictSarif(v) + "\n";
    return Emit(text, file, text);
  }
  // No -format given: the verdict line is coloured unless -color never, and is printed only on a
  // terminal, so piped output stays plain JSON.
  if (verdictLine && IsTerminal()) {
    const std::string status = *out.color == "never" ? v.report.status : ColorStatus(v.report.status);
    io::Stdout(status + " (Risk: " + std::to_string(v.report.risk) + ")\n");
  }
  const std::string text = report::JSON(v.report) + "\n";
  Emit(text, file, text);
}

}  // namespace quenlatch::cli
