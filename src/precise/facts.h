#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the precise profile learns from one file: capabilities, hosts,
// encodings and fingerprints, each with the byte offset where it was seen.
// Facts are not verdicts; the judge weighs them in combination.
namespace quenlatch::precise {

enum class Fact {
  kExec,            // starts a program
  kNetSend,         // makes a network request
  kHostInfo,        // reads host identity (detail: hostname, user, home, interfaces)
  kEnvRead,         // reads the environment
  kEnvDump,         // serializes or collects the whole environment
  kCredPath,        // names a credential or wallet location
  kFsRead,          // reads a file
  kFsWrite,         // writes a file
  kChmod,           // makes a file executable
  kTempDir,         // uses the temporary directory
  kHiddenTempFile,  // names a dot-file in the temporary directory
  kDecode,          // decodes base64, hex or character codes
  kEval,            // evaluates code made at run time
  kDecodeEval,      // evaluates what it decoded, read or downloaded
  kPacked,          // evaluates a packer's self-extracting function
  kObfuscator,      // output of the common JavaScript obfuscator
  kBoolNumbers,     // numbers built from boolean coercions
  kXorDecode,       // XOR with a key string's character codes
  kCharShift,       // character-shifting decoder
  kHiddenApi,       // a sensitive module member reached by computed name or reflection
  kEncodedName,     // an encoded literal that decodes to an API name, module or URL
  kGlobalByCall,    // a global object indexed by a computed call
  kLiteralUrl,      // an http(s) URL literal to a public host
  kRawIpUrl,        // a URL or host literal with a public raw IP address
  kExfilHost,       // a known exfiltration or interaction service
  kShellDownload,   // a shell command that downloads
  kShellDropper,    // a shell command that downloads and runs
  kPreload,         // a dynamic-linker preload variable
  kDllPath,         // a Windows library path
  kInjectCall,      // calls something named for injection
  kSilentSpawn,     // a detached child with ignored output
  kPublish,         // runs a package publish
  kManifestWrite,   // rewrites package.json
  kHiddenCode,      // code pushed out of sight by a long run of blanks
  // Install scripts and shell text.
  kReverseShell,    // hands a shell to a network connection
  kSocketWrite,     // writes to a network socket through the shell
  kShellSend,       // a network command carrying host data (detail: what and where)
  kShellFetch,      // a download refused wherever it points (detail: why)
  kShellDecodeRun,  // decodes data and runs it
  kDestructive,     // deletes trees, shuts down, changes accounts
  kPersistence,     // makes itself start again: crontab, shell start-up files, services
  kDesktopLaunch,   // opens a desktop program or page
  kDetached,        // leaves a program running out of sight
  kUrlInstall,      // installs a package from a URL
  kRemoteRun,       // runs what a request brought back
  kRunsChmodded,    // runs the file it made executable
  // Data flow: both ends carry the same detail ("what\x1fwhere\x1fhow").
  kFlow,            // where host data or secrets are read for sending
  kFlowSink,        // the call that sends them
  kBrowserHook,     // replaces a page's fetch, XMLHttpRequest or wallet provider
  kWalletAddress,   // a wallet address, or a pattern that finds one
  kFormCapture,     // reads the values of a page's password or card fields
  kCookieRead,      // reads the page's cookies
  // Hiding and disguise.
  kTlsOff,          // switches off certificate checks for the whole process
  kDisguisedBinary, // a file named as a script that holds a compiled program
  kSessionStore,    // names where browsers and chat apps keep sessions, or wallets
  kRemoteCommand,   // runs what arrives over a connection it serves or joins
  kSystemProxy,     // runs code through a system program (rundll32, mshta)
  kDisguisedScript, // an install script runs a file named as documentation or data
  kGeoWipe,         // deletes files across directories, gated on the host's time zone or location
  kLoadDesktop,     // starts a desktop program as soon as the file is loaded
  kLoadProgram,     // starts a program file it names as soon as the file is loaded
  // The manifest.
  kInstallHook,     // an install script (detail: hook and command)
  kUrlDependency,   // a dependency fetched from a plain or raw-IP URL
  kNone,            // no fact: fills a rule's unused needs
};

inline constexpr size_t kFactCount = static_cast<size_t>(Fact::kNone) + 1;

std::string_view FactName(Fact f);

struct Evidence {
  Evidence(Fact f, uint32_t at, std::string what) : fact(f), offset(at), detail(std::move(what)) {}

  Fact fact;
  uint32_t offset = 0;
  std::string detail;  // what was seen, for messages ("os.hostname", a host)
  // Filled in by the scan once the file's lines are known.
  int64_t line = 0;
  int64_t column = 0;
  std::string excerpt;
};

struct FileFacts {
  std::vector<Evidence> evidence;
  std::vector<std::string> localRequires;  // "./x" and "../y" specifiers

  // Builds the index the questions below read; until then they walk the
  // evidence. Evidence added later needs a new Index().
  void Index();
  bool Has(Fact f) const;
  const Evidence* First(Fact f) const;
  // Every evidence of one kind, in the order found.
  std::vector<const Evidence*> All(Fact f) const;

 private:
  // Most files have no evidence at all, and a package keeps the facts of
  // every file until it is judged: the index of a file without evidence
  // holds no memory. Otherwise order_ lists the evidence grouped by kind,
  // each group in the order found, and kind k's group is
  // order_[start_[k] .. start_[k + 1]).
  bool indexed_ = false;
  std::vector<uint32_t> order_;
  std::vector<uint32_t> start_;
};

struct TokenList;

// The facts of one JavaScript (or TypeScript) source text.
FileFacts AnalyzeScript(std::string_view source);
// The same, tokenizing into tokens, whose capacity the caller keeps between
// files.
FileFacts AnalyzeScript(std::string_view source, TokenList& tokens);

// The facts of one shell command line or shell script.
FileFacts AnalyzeShell(std::string_view text);

// Facts about one string literal's value, appended to out. Shell text
// leaves downloads and what runs them to the shell reader.
void ClassifyString(std::string_view value, uint32_t offset, FileFacts& out, bool shellText = false);

}  // namespace quenlatch::precise
