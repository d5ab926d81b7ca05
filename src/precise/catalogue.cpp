/*
 * Holds the precise profile's rule table and the predicates that refine some of its entries. A
 * predicate gets a RuleContext with the file's facts and whether it runs at install time. It
 * returns whether the entry applies, and it may overwrite the context's at, also and detail so the
 * finding points at chosen evidence and quotes chosen text. Several entries share an id and differ
 * by severity, timing, needs or predicate. Catalogue hands the table out as it stands, and
 * RulesVersion digests it with the engine tag so that editing any entry changes the version.
 */
#include "precise/catalogue.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "precise/judge.h"

namespace quenlatch::precise {
namespace {

// Changes whenever a fact extractor changes what it finds: the lexer, the
// script and shell readers, the string classifier, the walk.
constexpr std::string_view kEngineVersion = "precise-engine-4";

// Fills the unused slots of a rule's three needed facts, so a rule needing one fact reads {kX, N,
// N}.
constexpr Fact N = Fact::kNone;

// Joins the distinct details of evidence of one kind, in the order All yields them, and stops once
// max distinct ones are kept; duplicates are skipped rather than counted. For details "a", "b",
// "a", "c", "d" with max 3 the result is "a, b, c"; with max 1 it is "a"; with no evidence it is
// empty.
std::string details(const FileFacts& f, Fact kind, size_t max = 3) {
  std::vector<std::string_view> seen;
  for (const Evidence* e : f.All(kind)) {
    if (std::find(seen.begin(), seen.end(), e->detail) != seen.end()) continue;
    seen.push_back(e->detail);
    if (seen.size() == max) break;
  }
  std::string out;
  for (std::string_view s : seen) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

// Gates the 80-severity ExfilService entry; the 50 entry has no such condition. It holds at
// install time, or when the file also sends, reads host information or the environment, dumps the
// environment or executes.
bool active(RuleContext& c) {
  const FileFacts& f = c.facts;
  return c.installTime || f.Has(Fact::kNetSend) || f.Has(Fact::kHostInfo) || f.Has(Fact::kEnvRead) ||
         f.Has(Fact::kEnvDump) || f.Has(Fact::kExec);
}

// Narrower than active: a hard-coded public IP counts for RawIpEndpoint only at install time or
// when the file also sends or executes.
bool contacts(RuleContext& c) {
  return c.installTime || c.facts.Has(Fact::kNetSend) || c.facts.Has(Fact::kExec);
}

bool notPacked(RuleContext& c) {
  // Packed scripts are left to the kPacked DecodeAndRun entry, so the same eval is not said twice.
  if (c.facts.Has(Fact::kPacked)) return false;
  // Dereferences c.at, so the entry's evidence must already be chosen; the detail is that
  // evidence's detail followed by the first eval fact's detail.
  c.detail = c.at->detail + " as code through " + details(c.facts, Fact::kEval, 1);
  return true;
}

bool tempDropper(RuleContext& c) {
  // A chmod counts as a dropper only with a temporary-directory fact in the same file. The finding
  // then moves to the first chmod evidence, and the entry fails when there is none.
  if (!c.facts.Has(Fact::kTempDir)) return false;
  c.at = c.facts.First(Fact::kChmod);
  return c.at != nullptr;
}

bool obfuscatorDetails(RuleContext& c) {
  c.detail = details(c.facts, Fact::kObfuscator);
  return true;
}

bool hiddenApiDetails(RuleContext& c) {
  c.detail = details(c.facts, Fact::kHiddenApi);
  return true;
}

bool decodedName(RuleContext& c) {
  // A call through a computed global counts only when the file also shifts character codes,
  // decodes, or holds an encoded name.
  return c.facts.Has(Fact::kCharShift) || c.facts.Has(Fact::kDecode) || c.facts.Has(Fact::kEncodedName);
}

bool injection(RuleContext& c) {
  // Pairs each library path with an injection call; the first close pair wins and sets both the
  // evidence and the detail.
  for (const Evidence* e : c.facts.All(Fact::kDllPath)) {
    // A library at a fixed path, handed to something named for injection.
    if (e->detail.find_first_of("/\\") == std::string::npos) continue;
    for (const Evidence* call : c.facts.All(Fact::kInjectCall)) {
      // Absolute distance between the two offsets, taken from the larger side so the unsigned
      // subtraction cannot wrap. A path at 100 and a call at 5000 give 4900, which is over 4096,
      // so that call is skipped.
      uint32_t d = e->offset > call->offset ? e->offset - call->offset : call->offset - e->offset;
      if (d > 4096) continue;
      c.at = e;
      // Starts with the path and closes the parenthesis the message leaves open, so the sentence
      // reads "injects a Windows library (path) with call".
      c.detail = e->detail + ") with " + call->detail;
      return true;
    }
  }
  return false;
}

bool serialized(RuleContext& c) {
  // Only environment dumps whose detail is "serialized" count, and the first becomes the evidence;
  // any other kind of dump leaves the entry unfired.
  for (const Evidence* e : c.facts.All(Fact::kEnvDump)) {
    if (e->detail == "serialized") {
      c.at = e;
      return true;
    }
  }
  return false;
}

bool publishes(RuleContext& c) { return c.facts.Has(Fact::kManifestWrite) || c.facts.Has(Fact::kCredPath); }

// A flow's sentence from its two ends: what was read, where it goes.
bool flow(RuleContext& c, bool secretsOnly) {
  // Takes the first flow that has a matching sink and passes the filters below; its two ends
  // become the finding's at and also.
  for (const Evidence* e : c.facts.All(Fact::kFlow)) {
    // Its sink is recorded with the same detail.
    const Evidence* sink = nullptr;
    for (const Evidence* s : c.facts.All(Fact::kFlowSink)) {
      if (s->detail == e->detail) {
        sink = s;
        break;
      }
    }
    if (sink == nullptr) continue;
    // The detail holds fields split by unit-separator bytes: what was read, where it goes, how,
    // and an optional fourth field whose presence alone sets small. "A\x1fB\x1fC" gives a=1 and
    // b=3, so what is A, to is B, how is C and small is false; "A\x1fB\x1fC\x1fD" gives the same
    // three with small true.
    size_t a = e->detail.find('\x1f');
    size_t b = e->detail.find('\x1f', a + 1);
    std::string what = e->detail.substr(0, a);
    std::string to = e->detail.substr(a + 1, b - a - 1);
    size_t c2 = e->detail.find('\x1f', b + 1);
    std::string how = e->detail.substr(b + 1, c2 == std::string::npos ? std::string::npos : c2 - b - 1);
    bool small = c2 != std::string::npos;
    // A named secret alone is a key sent where it is used: the SDK's own
    // token to its own service. It counts with what else is read.
    if (what.find("host information (") == std::string::npos && what.find("the environment (") == std::string::npos &&
        what.find("credential files (") == std::string::npos && what.find("command output (") == std::string::npos)
      continue;
    // In library code, files' contents and commands' output leaving count;
    // in a hand-written file also the environment whole or several kinds of
    // host identity together. A single hostname is a log line's.
    if (secretsOnly && what.find("credential files (") == std::string::npos &&
        what.find("command output (") == std::string::npos) {
      // Here a flow without file contents or command output also needs small, plus either the
      // environment or several host kinds. Several means a comma sits before the closing
      // parenthesis: "host information (hostname, username)" qualifies and "host information
      // (hostname)" does not, because a missing comma yields npos, which is never less.
      size_t host = what.find("host information (");
      bool several = host != std::string::npos && what.find(',', host) < what.find(')', host);
      if (!small || (what.find("the environment (") == std::string::npos && !several)) continue;
    }
    c.at = e;
    c.also = sink;
    // With no destination, the sentence names how the data leaves instead, as "X with how" rather
    // than "X to host".
    c.detail = what + (to.empty() ? " with " + how : " to " + to);
    return true;
  }
  return false;
}
// The install-time and loaded Exfiltration entry applies only the secret-alone filter; the library
// entry uses secretFlow's stricter one.
bool anyFlow(RuleContext& c) { return flow(c, false); }
bool secretFlow(RuleContext& c) { return flow(c, true); }

// Host identity and requests in one install-time file, with no flow
// between them found: said as two facts, not as a sending.
bool hostAndNetwork(RuleContext& c) {
  // Any flow leaves the case to the Exfiltration entries.
  if (c.facts.Has(Fact::kFlow)) return false;
  std::vector<std::string_view> kinds;
  for (const Evidence* e : c.facts.All(Fact::kHostInfo)) {
    if (e->detail == "homedir") continue;  // where to cache a download
    if (std::find(kinds.begin(), kinds.end(), e->detail) == kinds.end()) kinds.push_back(e->detail);
  }
  if (kinds.empty()) return false;
  c.detail.clear();
  for (size_t k = 0; k < kinds.size() && k < 4; ++k) c.detail += (k ? ", " : "") + std::string(kinds[k]);
  // Closes the message's "(" itself and opens one for the first request, which the message's ")"
  // then closes. First(kNetSend) is dereferenced unchecked, and kNetSend is among this entry's
  // needs.
  c.detail += ") and makes network requests (" + c.facts.First(Fact::kNetSend)->detail;
  return true;
}

// Every field of every entry here feeds RulesVersion, so any edit to the table yields a new
// version.
constexpr Rule kRules[] = {
    // The manifest.
    {"InstallScript", 20, {Fact::kInstallHook, N, N}, When::kAnyTime, "runs a {detail}"},
    {"UrlDependency", 75, {Fact::kUrlDependency, N, N}, When::kAnyTime, "fetches dependency {detail}"},
    // Install scripts and shell text.
    {"ReverseShell", 95, {Fact::kReverseShell, N, N}, When::kAnyTime, "{detail}{when}"},
    {"RawSocket", 85, {Fact::kSocketWrite, N, N}, When::kLoaded, "{detail}{when}"},
    {"HostDataSent", 90, {Fact::kShellSend, N, N}, When::kLoaded, "sends {detail}{when}"},
    {"Dropper", 90, {Fact::kShellDropper, N, N}, When::kAnyTime, "{detail}{when}"},
    {"Dropper", 90, {Fact::kRemoteRun, N, N}, When::kLoaded, "{detail}{when}"},
    {"DecodeAndRun", 90, {Fact::kShellDecodeRun, N, N}, When::kAnyTime, "{detail}{when}"},
    {"Destructive", 95, {Fact::kDestructive, N, N}, When::kLoaded, "{detail}{when}"},
    {"Persistence", 85, {Fact::kPersistence, N, N}, When::kLoaded, "{detail}{when}"},
    {"SuspectDownload", 75, {Fact::kShellFetch, N, N}, When::kLoaded, "{detail}{when}"},
    {"UrlInstall", 75, {Fact::kUrlInstall, N, N}, When::kInstallTime, "{detail}{when}"},
    {"HiddenProcess", 60, {Fact::kDetached, N, N}, When::kInstallTime, "{detail}{when}"},
    {"DesktopLaunch", 50, {Fact::kDesktopLaunch, N, N}, When::kInstallTime, "{detail}{when}"},
    // Started by code that runs as soon as the file is loaded.
    {"DesktopLaunch", 45, {Fact::kLoadDesktop, N, N}, When::kAnyTime, "starts {detail} as soon as it is loaded"},
    {"LoadedProgram", 45, {Fact::kLoadProgram, N, N}, When::kAnyTime,
     "starts the program file {detail} as soon as it is loaded"},
    // Data flow.
    {"Exfiltration", 90, {Fact::kFlow, Fact::kFlowSink, N}, When::kLoaded, "sends {detail}{when}", anyFlow},
    {"Exfiltration", 80, {Fact::kFlow, Fact::kFlowSink, N}, When::kLibrary, "sends {detail}", secretFlow},
    {"HostProfiling", 40, {Fact::kHostInfo, Fact::kNetSend, N}, When::kInstallTime,
     "reads host information ({detail}){when}", hostAndNetwork},
    // Browser payloads in library code.
    {"BrowserHook", 85, {Fact::kBrowserHook, Fact::kWalletAddress, N}, When::kAnyTime,
     "replaces the page's {detail} and looks for wallet addresses"},
    {"FormSkimmer", 85, {Fact::kFormCapture, Fact::kCookieRead, Fact::kNetSend}, When::kAnyTime,
     "watches form submissions for card fields ({detail}), reads the page's cookies and makes network requests"},
    // Theft, remote control and disguise.
    {"SessionTheft", 85, {Fact::kSessionStore, Fact::kFsRead, Fact::kNetSend}, When::kAnyTime,
     "reads where browsers, chat apps or wallets keep sessions and keys ({detail}) and makes network requests{when}"},
    {"RemoteCommand", 90, {Fact::kRemoteCommand, N, N}, When::kAnyTime, "{detail}{when}"},
    {"TlsOff", 75, {Fact::kTlsOff, Fact::kNetSend, N}, When::kAnyTime,
     "turns off certificate checks for every connection of the process and makes network requests{when}"},
    {"DisguisedProgram", 85, {Fact::kDisguisedBinary, N, N}, When::kAnyTime, "keeps {detail} in a file named as a script"},
    {"DisguisedScript", 75, {Fact::kDisguisedScript, N, N}, When::kAnyTime, "runs {detail} with node at install time"},
    {"GeoWiper", 95, {Fact::kGeoWipe, N, N}, When::kAnyTime,
     "deletes files through directory listings and reads where the host is ({detail})"},
    {"SystemProxy", 85, {Fact::kSystemProxy, N, N}, When::kLoaded, "{detail}{when}"},
    // Destinations.
    {"ExfilService", 80, {Fact::kExfilHost, N, N}, When::kAnyTime,
     "talks to an exfiltration or interaction service ({detail}){when}", active},
    {"ExfilService", 50, {Fact::kExfilHost, N, N}, When::kAnyTime,
     "talks to an exfiltration or interaction service ({detail}){when}"},
    {"RawIpEndpoint", 80, {Fact::kRawIpUrl, N, N}, When::kAnyTime,
     "contacts a hard-coded public IP address ({detail}){when}", contacts},
    // Hidden code.
    {"DecodeAndRun", 85, {Fact::kPacked, N, N}, When::kAnyTime, "evaluates a packed self-extracting script"},
    {"DecodeAndRun", 85, {Fact::kDecodeEval, N, N}, When::kAnyTime, "runs {detail}{when}", notPacked},
    {"Dropper", 80, {Fact::kNetSend, Fact::kFsWrite, Fact::kRunsChmodded}, When::kAnyTime,
     "downloads into the temporary directory, marks executable and runs{when}", tempDropper},
    {"ObfuscatorOutput", 75, {Fact::kObfuscator, N, N}, When::kAnyTime, "carries obfuscator output ({detail})",
     obfuscatorDetails},
    {"ObfuscatorOutput", 75, {Fact::kXorDecode, Fact::kBoolNumbers, N}, When::kAnyTime,
     "decodes data with a repeating-key XOR in coerced-boolean arithmetic"},
    {"HiddenApi", 75, {Fact::kHiddenApi, N, N}, When::kAnyTime, "reaches {detail} through a computed name",
     hiddenApiDetails},
    {"EncodedName", 75, {Fact::kEncodedName, N, N}, When::kAnyTime, "hides \"{detail}\" in an encoded literal"},
    {"DecodedGlobalCall", 75, {Fact::kGlobalByCall, N, N}, When::kAnyTime,
     "calls a global whose name is decoded at run time", decodedName},
    {"LibraryPreload", 75, {Fact::kPreload, N, N}, When::kAnyTime,
     "injects a library through the dynamic linker's preload variable"},
    {"LibraryInjection", 75, {Fact::kDllPath, Fact::kInjectCall, N}, When::kAnyTime,
     "injects a Windows library ({detail}", injection},
    {"HiddenDrop", 75, {Fact::kHiddenTempFile, Fact::kFsWrite, Fact::kExec}, When::kAnyTime,
     "writes a hidden file into the temporary directory and runs a program"},
    {"SilentProcess", 80, {Fact::kSilentSpawn, N, N}, When::kInstallTime,
     "starts a detached process with its output discarded{when}"},
    {"SilentProcess", 70, {Fact::kSilentSpawn, N, N}, When::kAnyTime,
     "starts a detached process with its output discarded"},
    {"EnvironmentDump", 70, {Fact::kEnvDump, N, N}, When::kAnyTime, "serializes the whole environment", serialized},
    {"SelfPublish", 85, {Fact::kPublish, Fact::kExec, N}, When::kAnyTime,
     "rewrites its manifest and publishes packages from code", publishes},
    {"HiddenCode", 40, {Fact::kHiddenCode, N, N}, When::kAnyTime, "hides code behind a long run of blanks"},
    // Capabilities at install time.
    {"InstallNetwork", 30, {Fact::kNetSend, N, N}, When::kInstallTime,
     "makes network requests at install time ({detail})"},
    {"InstallEval", 30, {Fact::kEval, N, N}, When::kInstallTime, "evaluates code at install time"},
};

}  // namespace

std::span<const Rule> Catalogue() { return kRules; }

// Writes one line per rule with its id, its severity, its timing as a number, each needed fact as
// a number, its message and a " p" mark for a predicate. It then keeps the first 16 characters of
// the cache hash.
std::string RulesVersion() {
  std::string text(kEngineVersion);
  for (const Rule& r : kRules) {
    text += '\n';
    text += r.id;
    text += ' ' + std::to_string(r.severity) + ' ' + std::to_string(static_cast<int>(r.when));
    // Facts enter as integers, so renumbering the Fact or When enum changes the digest even when
    // the table is untouched.
    for (Fact f : r.needs) text += ' ' + std::to_string(static_cast<int>(f));
    text += ' ';
    text += r.message;
    // Only whether a predicate exists enters the text, not its code, so changing what a predicate
    // checks leaves the digest unchanged unless kEngineVersion changes too.
    text += r.predicate ? " p" : "";
  }
  return cache::Hash(text).substr(0, 16);
}

}  // namespace quenlatch::precise
