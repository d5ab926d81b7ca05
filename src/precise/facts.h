#pragma once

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
};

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

  bool Has(Fact f) const;
  const Evidence* First(Fact f) const;
  // The number of distinct details among the facts of one kind.
  size_t Distinct(Fact f) const;
};

struct TokenList;

// The facts of one JavaScript (or TypeScript) source text.
FileFacts AnalyzeScript(std::string_view source);
// The same, tokenizing into tokens, whose capacity the caller keeps between
// files.
FileFacts AnalyzeScript(std::string_view source, TokenList& tokens);

// The facts of one shell command line or shell script.
FileFacts AnalyzeShell(std::string_view text);

// Facts about one string literal's value, appended to out.
void ClassifyString(std::string_view value, uint32_t offset, FileFacts& out);

}  // namespace quenlatch::precise
