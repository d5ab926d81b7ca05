/*
 * Command-line exits and help text. PrintUsage writes the command list to standard error. Fail and
 * Usage each write a message there and then end the process with status 1 through ExitNow, which
 * stops it at once with std::_Exit.
 */
#include <cstdlib>

#include "base/io.h"
#include "cli/commands.h"

namespace quenlatch::cli {

void PrintUsage() {
  io::Stderr(
      "usage: quenlatch <command> [flags]\n"
      "commands:\n"
      "  scan <path>   scan a package directory\n"
      "  proxy start   start the proxy server\n"
      "  proxy run     setup + start + teardown on exit\n"
      "  proxy wrap    setup + proxy + npm install + teardown\n"
      "  proxy setup   configure npm to use the proxy\n"
      "  proxy tear    restore npm config to defaults\n"
      "  api start     start the API server\n"
      "  report <id>   fetch a scan report\n"
      "  audit [dir]   scan every package installed under dir/node_modules\n"
      "                (-lockfile FILE: judge what a lockfile resolves, fetched but not installed)\n"
      "  diff OLD NEW  what a lockfile change adds, judged (-git REF: against a revision)\n"
      "  version       print the version\n"
      "  feed update   fetch the list of known malicious packages (feed status: its age)\n"
      "  doctor        check that the install guard is set up and refuses\n"
      "  store push    share this machine's allow and known-malicious lists with a fleet\n"
      "  store status  show what a fleet's shared store holds\n");
}

// Control never comes back to the caller, because ExitNow ends in std::_Exit, so a caller needs no
// return after Fail.
void Fail(const std::string& message) {
  io::Stderr("error: " + message + "\n");
  ExitNow(1);
}

// Unlike Fail, the text is written exactly as given, with no "error: " prefix and no newline
// added.
void Usage(const std::string& text) {
  io::Stderr(text);
  ExitNow(1);
}

// std::_Exit skips atexit handlers and static destructors, so any cleanup a command needs must be
// done before it calls this.
void ExitNow(int status) {
  // Server threads may outlive the command; static destructors must not run
  // under them. All output is written unbuffered, so nothing is lost.
  std::_Exit(status);
}

}  // namespace quenlatch::cli
