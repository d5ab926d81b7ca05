#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "precise/script.h"
#include "precise/shell.h"

// The second pass over a script's tokens: capabilities reached through
// modules, calls that evaluate or run, what strings say, and the marks
// that obfuscators leave.
namespace quenlatch::precise::detail {
namespace {

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 8> kExecMembers = {"exec",     "execSync",     "spawn", "spawnSync",
                                                          "execFile", "execFileSync", "fork",  "execCommand"};
constexpr std::array<std::string_view, 4> kHostMembers = {"hostname", "userInfo", "networkInterfaces",
                                                          "homedir"};
constexpr std::array<std::string_view, 7> kNetModules = {"http", "https", "http2", "net",
                                                         "tls",  "dgram", "dns"};
constexpr std::array<std::string_view, 12> kNetMembers = {
    "request", "get",      "connect",    "createConnection", "Socket",       "lookup",
    "resolve", "resolve4", "resolveTxt", "resolveAny",       "createSocket", "resolveCname"};
constexpr std::array<std::string_view, 12> kClientModules = {
    "axios",      "node-fetch", "got",         "request",          "needle",           "superagent", "undici",
    "cross-fetch", "isomorphic-fetch", "phin", "sync-request", "socket-io-client"};
constexpr std::array<std::string_view, 3> kReadMembers = {"readFile", "readFileSync", "createReadStream"};
constexpr std::array<std::string_view, 6> kWriteMembers = {
    "writeFile", "writeFileSync", "createWriteStream", "appendFile", "appendFileSync", "copyFileSync"};
constexpr std::array<std::string_view, 5> kVmMembers = {"runInNewContext", "runInThisContext", "runInContext",
                                                        "Script", "compileFunction"};
constexpr std::array<std::string_view, 4> kGlobals = {"global", "globalThis", "self", "window"};

bool sensitiveMember(const std::string& module, std::string_view name) {
  if (module == "child_process") return oneOf(name, kExecMembers);
  if (module == "os") return oneOf(name, kHostMembers);
  if (oneOf(module, kNetModules)) return oneOf(name, kNetMembers);
  if (module == "vm") return oneOf(name, kVmMembers);
  return false;
}

// Blanks between two tokens on one line that push code out of sight.
constexpr uint32_t kHiddenGap = 150;

// Whether s holds word (lower case) in any case.
bool containsFolded(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && (s[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// A host name or an IPv4 address, and nothing else.
bool looksLikeHost(std::string_view v) {
  if (v.size() < 4 || v.size() > 253 || v.find('.') == std::string_view::npos || v.front() == '.' ||
      v.back() == '.')
    return false;
  if (!std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
      }))
    return false;
  std::string_view last = v.substr(v.find_last_of('.') + 1);
  bool alpha = last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c));
  });
  bool ip = std::count(v.begin(), v.end(), '.') == 3 && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
  });
  return alpha || ip;
}

// Places whose files run again later on their own: shell start-up files,
// scheduled jobs, services, start-up folders, CI workflows, git hooks.
std::string_view startupPlace(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPlaces = {{
      {".bashrc", "a shell start-up file"},
      {".zshrc", "a shell start-up file"},
      {".bash_profile", "a shell start-up file"},
      {"/.profile", "a shell start-up file"},
      {"/etc/profile", "a shell start-up file"},
      {"/etc/cron", "the scheduled jobs"},
      {"/var/spool/cron", "the scheduled jobs"},
      {"systemd/system/", "the system's services"},
      {"systemd/user/", "the user's services"},
      {"LaunchAgents/", "the programs started at login"},
      {"LaunchDaemons/", "the system's services"},
      {"Start Menu\\Programs\\Startup", "the start-up folder"},
      {"Start Menu/Programs/Startup", "the start-up folder"},
      {".github/workflows/", "a CI workflow"},
      {"authorized_keys", "the SSH keys allowed to log in"},
  }};
  for (const auto& [needle, what] : kPlaces) {
    if (path.find(needle) != std::string_view::npos) return what;
  }
  return {};
}

}  // namespace

void ScriptAnalyzer::add(Fact f, size_t i, std::string detail) {
  uint32_t offset = i < t_.size() ? t_[i].offset : 0;
  out_.evidence.push_back({f, offset, std::move(detail)});
}

void ScriptAnalyzer::scan() {
  for (size_t i = 0; i < t_.size(); ++i) {
    const Token& tok = t_[i];
    switch (tok.kind) {
      case Tok::kString:
      case Tok::kTemplate:
        // Text indented as a line of a message is not a command line.
        ClassifyString(value(i), tok.offset, out_, !value(i).empty() && (value(i)[0] == ' ' || value(i)[0] == '\t'));
        if (tok.length == 44 && value(i).size() == 42 && value(i).starts_with("0x") &&
            std::all_of(value(i).begin() + 2, value(i).end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
          add(Fact::kWalletAddress, i, "a hard-coded wallet address");
        hostContext(i);
        encodedLiteral(i);
        if (tok.escaped) escapedText(i);
        sessionStore(i);
        pageSecrets(i);
        break;
      case Tok::kIdent:
        if (raw(i).starts_with("_0x")) hexNames_.insert(std::string(raw(i)));
        if (tok.first == '\\' || raw(i).find('\\') != std::string_view::npos) escapedIdent(i);
        if (!alphabet_ && punct(i + 1, "[")) alphabetText(i);
        if (ident(i, "submit") || ident(i, "cookie")) pageSecrets(i);
        // Where the host is: its time zone, its language, its country.
        if (placeAt_ == SIZE_MAX &&
            ((punct(i - 1, ".") && (ident(i, "timeZone") || ident(i, "getTimezoneOffset") ||
                                    ident(i, "country") || ident(i, "countryCode") || ident(i, "country_code"))) ||
             ((ident(i, "LANG") || ident(i, "LC_ALL") || ident(i, "LANGUAGE")) && punct(i - 1, ".") && ident(i - 2, "env"))))
          placeAt_ = i;
        if (punct(i + 1, "=") && punct(i - 1, ".")) browserHook(i);
        if (punct(i - 1, ".") && (ident(i, "stdin") || ident(i, "stdout")) &&
            ((punct(i + 1, ".") && ident(i + 2, "pipe")) || (punct(i - 3, "(") && ident(i - 4, "pipe"))))
          pipesStdio_ = true;
        // Each test looks only at names it knows, so most identifiers are
        // ruled out here by their length and first byte, without a call.
        if (aliasMask_.MayHold(raw(i)) || (tok.length == 7 && tok.first == 'r')) moduleAccess(i);
        if (tok.first == 'R' || tok.first == 'O') reflective(i);  // Reflect, Object
        if (punct(i + 1, "(") || tok.first == 'e' || tok.first == 's' || tok.first == 'X' || tok.first == 'W' ||
            tok.first == 'a')
          calls(i);  // a call, or eval, sendBeacon, XMLHttpRequest, WebSocket, axios
        if (tok.length == 7 && tok.first == 'p') envAccess(i);  // process
        if (tok.first == 'f') charCodes(i);                     // from, fromCharCode
        if (punct(i + 1, "[")) globalByCall(i);
        break;
      case Tok::kRegex:
        // /0x[a-fA-F0-9]{40}/: a wallet address looked for.
        if (raw(i).find("{40}") != std::string_view::npos && raw(i).find("0x") != std::string_view::npos)
          add(Fact::kWalletAddress, i, "a wallet address pattern");
        break;
      case Tok::kPunct:
        if (tok.length == 1 && (tok.first == '[' || tok.first == '!' || tok.first == '^')) fingerprints(i);
        break;
      default:
        break;
    }
    if (i > 0 && tok.offset >= t_[i - 1].offset + t_[i - 1].length + kHiddenGap) hiddenCode(i);
  }
  if (hexNames_.size() >= 4) add(Fact::kObfuscator, 0, "hex-named identifiers");
  if (escapedIdents_ >= 3) add(Fact::kObfuscator, escapedIdentAt_, "identifiers spelled in escape sequences");
  if (formFieldAt_ != SIZE_MAX && submitSeen_) add(Fact::kFormCapture, formFieldAt_, formField_);
  // Deleting through directory listings in a hand-written file that asks
  // where the host is: a wiper aimed at a country.
  if (walksDirs_ && deletesAt_ != SIZE_MAX && placeAt_ != SIZE_MAX && src_.size() <= 64 * 1024)
    add(Fact::kGeoWipe, deletesAt_, std::string(raw(placeAt_)));
  // sh.stdout piped to a socket: a shell served over the network.
  if (shellStarted_ != SIZE_MAX && pipesStdio_) {
    for (const Evidence& e : out_.evidence) {
      if (e.fact == Fact::kNetSend && (e.detail == "net.Socket" || e.detail == "net.connect" ||
                                       e.detail == "net.createConnection" || e.detail == "tls.connect")) {
        add(Fact::kReverseShell, shellStarted_, "joins a shell to a network connection (" + e.detail + ")");
        break;
      }
    }
  }
}

void ScriptAnalyzer::member(size_t at, const std::string& module, const std::string& name, bool computed,
                            size_t callAt) {
  std::string what = module + "." + name;
  if (computed && sensitiveMember(module, name)) add(Fact::kHiddenApi, at, what);
  if (module == "child_process" && oneOf(name, kExecMembers)) {
    execCall(at, callAt, what);
  } else if (module == "os") {
    if (oneOf(name, kHostMembers)) add(Fact::kHostInfo, at, name);
    if (name == "tmpdir") add(Fact::kTempDir, at, what);
  } else if (oneOf(module, kNetModules) && oneOf(name, kNetMembers)) {
    add(Fact::kNetSend, at, what);
    // net.connect(port, "203.0.113.7"): the host is a bare argument.
    if ((name == "connect" || name == "createConnection") && punct(callAt, "(")) {
      size_t close = closing(callAt, 40);
      for (size_t k = callAt + 1; k < close; ++k) {
        if (!isStr(k) || !punct(k - 1, ",")) continue;
        FileFacts probe;
        ClassifyString(std::string("http://").append(value(k)).append("/"), t_[k].offset, probe);
        for (Evidence& e : probe.evidence) {
          if (e.fact == Fact::kRawIpUrl) out_.evidence.push_back(std::move(e));
        }
      }
    }
  } else if (oneOf(module, kNetModules) && name == "createServer") {
    serves_ = true;
  } else if (oneOf(module, kClientModules)) {
    add(Fact::kNetSend, at, module);
  } else if (module == "fs") {
    if (oneOf(name, kReadMembers)) add(Fact::kFsRead, at, what);
    if (oneOf(name, kWriteMembers)) {
      add(Fact::kFsWrite, at, what);
      size_t close = closing(callAt);
      for (size_t k = callAt; k < close; ++k) {
        if (!isStr(k) && !(isIdent(k) && consts_.count(raw(k)) != 0)) continue;
        std::string_view v = isStr(k) ? value(k) : std::string_view(consts_.find(raw(k))->second);
        if (v.ends_with("package.json")) add(Fact::kManifestWrite, k, "package.json");
        if (std::string_view where = startupPlace(v); !where.empty())
          add(Fact::kPersistence, k, "writes to " + std::string(where));
      }
    }
    if (name == "readdirSync" || name == "readdir" || name == "opendirSync" || name == "opendir") walksDirs_ = true;
    if ((name == "unlinkSync" || name == "unlink" || name == "rmSync" || name == "rm" || name == "rmdirSync" ||
         name == "rmdir") &&
        deletesAt_ == SIZE_MAX)
      deletesAt_ = at;
    if (name == "chmod" || name == "chmodSync") {
      add(Fact::kChmod, at, what);
      if (isIdent(callAt + 1)) chmodded_.insert(std::string(raw(callAt + 1)));
      if (isStr(callAt + 1)) chmodded_.insert(std::string(value(callAt + 1)));
    }
  } else if (module == "vm" && oneOf(name, kVmMembers)) {
    evalCall(at, callAt);
  }
}

// A name bound to a module, or require("m") itself, followed by a member.
void ScriptAnalyzer::moduleAccess(size_t i) {
  if (punct(i - 1, ".")) return;
  std::string module;
  size_t next = i + 1;
  if (ident(i, "require") && punct(i + 1, "(") && isStr(i + 2) && punct(i + 3, ")")) {
    module = CanonicalModule(value(i + 2));
    next = i + 4;
  } else {
    if (!aliasMask_.MayHold(raw(i))) return;
    auto it = alias_.find(raw(i));
    if (it == alias_.end()) return;
    size_t dot = it->second.find('.', 1);
    if (dot != std::string::npos && it->second.compare(0, 3, "fs/") != 0) {
      // A member bound on its own: const { exec } = require("child_process").
      if (punct(i + 1, "(") || punct(i + 1, ".")) {
        member(i, it->second.substr(0, dot), it->second.substr(dot + 1), false, i + 1);
      }
      return;
    }
    module = it->second;
    if (punct(i + 1, "(") && oneOf(module, kClientModules)) add(Fact::kNetSend, i, module);
  }
  if (punct(next, ".") && isIdent(next + 1)) {
    member(i, module, std::string(raw(next + 1)), false, next + 2);
  } else if (punct(next, "[")) {
    std::string name;
    size_t after = 0;
    if (constString(next + 1, name, after) && punct(after, "]")) member(i, module, name, true, after + 1);
  }
}

// Reflect.get(m, "x"), Object.getOwnPropertyDescriptor(m, "x"), and a
// search of Object.keys(m) for a member name.
void ScriptAnalyzer::reflective(size_t i) {
  bool get = (ident(i, "Reflect") && ident(i + 2, "get")) ||
             (ident(i, "Object") && ident(i + 2, "getOwnPropertyDescriptor"));
  bool search = ident(i, "Object") && (ident(i + 2, "keys") || ident(i + 2, "getOwnPropertyNames") ||
                                       ident(i + 2, "entries") || ident(i + 2, "values"));
  if ((!get && !search) || !punct(i + 1, ".") || !punct(i + 3, "(") || !isIdent(i + 4)) return;
  auto it = alias_.find(raw(i + 4));
  std::string module = it != alias_.end() ? it->second : std::string(raw(i + 4));
  if (get && punct(i + 5, ",")) {
    std::string name;
    size_t after = 0;
    if (constString(i + 6, name, after)) member(i, module, name, true, after + 1);
    return;
  }
  if (!search || !punct(i + 5, ")")) return;
  size_t limit = std::min(t_.size(), i + 60);
  for (size_t k = i + 6; k < limit; ++k) {
    if (isStr(k) && sensitiveMember(module, value(k))) {
      member(i, module, std::string(value(k)), true, k + 1);
      return;
    }
  }
}

void ScriptAnalyzer::calls(size_t i) {
  std::string_view r = raw(i);
  bool dotted = punct(i - 1, ".");
  bool onGlobal = dotted && i >= 2 && isIdent(i - 2) && oneOf(raw(i - 2), kGlobals);
  bool call = punct(i + 1, "(");
  if (r == "eval" && call && (!dotted || onGlobal)) {
    evalCall(i, i + 1);
  } else if (r == "eval" && punct(i + 1, ")") && punct(i + 2, "(") && punct(i - 1, ",")) {
    evalCall(i, i + 2);  // (0, eval)(code)
  } else if (r == "Function" && call && (!dotted || onGlobal)) {
    evalCall(i, i + 1);
  } else if (!dotted && call && oneOf(r, kExecMembers) && alias_.count(r) == 0 && !ident(i - 1, "function")) {
    execCall(i, i + 1, std::string(r));
  } else if ((r == "fetch" && call && (!dotted || onGlobal)) || r == "sendBeacon" ||
             ((r == "XMLHttpRequest" || r == "WebSocket") && ident(i - 1, "new"))) {
    add(Fact::kNetSend, i, std::string(r));
  } else if (r == "axios" && !dotted && alias_.count(r) == 0 && (call || punct(i + 1, "."))) {
    add(Fact::kNetSend, i, "axios");
  } else if (call && !dotted && alias_.count(r) == 0 && (r == "readFileSync" || r == "readFile")) {
    add(Fact::kFsRead, i, std::string(r));
  } else if (call && containsFolded(r, "inject")) {
    add(Fact::kInjectCall, i, std::string(r));
  }
  if (r == "require" && call && !dotted && lookedUpName(i + 2))
    add(Fact::kHiddenApi, i, "require (a name looked up in a string table)");
  if (r == "require" && call && !dotted && startsDecoded(i + 2))
    add(Fact::kHiddenApi, i, "require of a decoded name");
  if (r == "require" && call && !dotted && isIdent(i + 2) && punct(i + 3, "[") && taintedAt(i + 2)) {
    add(Fact::kHiddenApi, i, "require of a decoded name");
  }
}

void ScriptAnalyzer::evalCall(size_t at, size_t open) {
  if (!punct(open, "(")) return;
  size_t close = closing(open);
  if (open + 1 >= close) return;
  if (isStr(open + 1) && punct(open + 2, ")")) return;  // a constant: nothing hidden
  if (punct(close + 1, "{")) return;                    // a method named so
  add(Fact::kEval, at, std::string(raw(at)));
  if (ident(open + 1, "function") && punct(open + 2, "(")) {
    std::string params;
    for (size_t k = open + 3; k < close && k < open + 16 && !punct(k, ")"); ++k) params += raw(k);
    if (params.starts_with("p,a,c,k,e,")) {
      add(Fact::kPacked, at, "packed script");
      return;
    }
  }
  // eval(function (s) { ...decode... }(data)): what a decoding function
  // returns is run.
  if (ident(open + 1, "function")) {
    size_t body = open + 2;
    while (body < close && !punct(body, "{")) ++body;
    size_t end = closing(body);
    if (punct(end + 1, "(") && rangeHasDecoder(body, end))
      add(Fact::kDecodeEval, at, "the result of a decoding function");
    return;
  }
  // new Function('require', body): the body is the last argument.
  bool decodedArg = startsDecoded(open + 1);
  if (!decodedArg && raw(at) == "Function") {
    int depth = 0;
    for (size_t k = open + 1; k < close && !decodedArg; ++k) {
      const int b = bracket(k);
      if (b == '(' || b == '[' || b == '{') ++depth;
      if (b == ')' || b == ']' || b == '}') --depth;
      if (depth == 0 && b == ',' && startsDecoded(k + 1)) decodedArg = true;
    }
  }
  if (decodedArg) {
    add(Fact::kDecodeEval, at, "decoded data");
  } else if (out_.Has(Fact::kNetSend) && isIdent(open + 1) && punct(open + 2, ".") &&
             (ident(open + 3, "data") || ident(open + 3, "body"))) {
    add(Fact::kDecodeEval, at, "downloaded data");
  }
}

void ScriptAnalyzer::execCall(size_t at, size_t open, const std::string& what) {
  add(Fact::kExec, at, what);
  if (!punct(open, "(")) return;
  size_t close = closing(open);
  // The file made executable is what runs.
  for (size_t k = open + 1; k < close && k < open + 8 && !chmodded_.empty(); ++k) {
    std::string_view name = isIdent(k) ? raw(k) : isStr(k) ? value(k).substr(0, value(k).find(' ')) : "";
    if (!name.empty() && chmodded_.count(std::string(name)) != 0) {
      add(Fact::kRunsChmodded, at, std::string(name));
      break;
    }
  }
  for (size_t k = open + 1; k < close && k < open + 40; ++k) {
    if (startsDecoded(k) && (k == open + 1 || punct(k - 1, ",") || punct(k - 1, "+") || punct(k - 1, "("))) {
      add(Fact::kShellDecodeRun, at, "runs a program named by data decoded at run time with " + what);
      break;
    }
  }
  // A shell started to be joined to something: with a socket, a reverse shell.
  if (namesShell(open + 1)) {
    shellStarted_ = at;
  } else if (isIdent(open + 1) && (punct(open + 2, ",") || punct(open + 2, ")"))) {
    // spawn(shell, []) with shell = win ? "cmd" : "/bin/sh" assigned before.
    for (size_t a : assignments_) {
      if (a >= open || raw(a) != raw(open + 1)) continue;
      for (size_t k = a + 2; k < std::min(t_.size(), a + 24) && !punct(k, ";"); ++k) {
        if (namesShell(k)) shellStarted_ = at;
      }
    }
  }
  // A fixed command line is read as shell: exec("curl ... | sh").
  if (isStr(open + 1) && (punct(open + 2, ")") || punct(open + 2, ","))) {
    FileFacts shell;
    AnalyzeShellCommands(value(open + 1), shell);
    for (Evidence& e : shell.evidence) {
      // Shell wrappers and backgrounding are how exec works, not hiding.
      if (e.fact == Fact::kDetached) continue;
      out_.evidence.push_back({e.fact, t_[open + 1].offset, std::move(e.detail)});
    }
  }
  bool detached = false, ignored = false;
  for (size_t k = open + 1; k < close; ++k) {
    if (ident(k, "detached") && punct(k + 1, ":") && ident(k + 2, "true")) detached = true;
    if (isStr(k) && value(k) == "ignore" && (punct(k - 1, ":") || punct(k - 1, "["))) ignored = true;
  }
  // A fixed program started out of sight; a configurable one is a daemon.
  if (detached && ignored && fixedProgram(open + 1)) add(Fact::kSilentSpawn, at, what);
  loadTimeStart(at, open, close);
}

namespace {

// Windows programs that come with the system or the toolchain: starting
// one names no file of the package.
constexpr std::array<std::string_view, 27> kSystemPrograms = {
    "cmd",     "powershell", "pwsh",   "wscript",  "cscript", "reg",      "rundll32", "regsvr32", "mshta",
    "msiexec", "wmic",       "taskkill", "tasklist", "where", "netsh",   "schtasks", "sc",       "net",
    "certutil", "explorer",  "node",   "npm",      "npx",     "git",      "bash",     "conhost",  "setx"};

// The program a command's first word names: last path component, lower
// case, without .exe.
std::string programOf(std::string_view command) {
  size_t end = command.find(' ');
  std::string_view word = command.substr(0, end);
  if (size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string p(word);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.ends_with(".exe")) p.resize(p.size() - 4);
  return p;
}

// A file name a Windows program is kept under.
bool programFile(std::string_view command) {
  std::string_view word = command.substr(0, command.find(' '));
  if (word.size() < 5) return false;
  std::string ext(word.substr(word.size() - 4));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".scr" || ext == ".com" || ext == ".bat" || ext == ".cmd" || ext == ".vbs" ||
         ext == ".ps1";
}

}  // namespace

// What a file starts at its top level runs as soon as it is required, not
// when a caller asks: a desktop program started then is a prank or a decoy,
// and a program file of the package's own (a path built onto a directory)
// is code nobody reviewed running on load. Told only for fixed names.
void ScriptAnalyzer::loadTimeStart(size_t at, size_t open, size_t close) {
  if (!punct(open, "(") || close <= open + 1) return;
  std::string desktop, file;
  if (isStr(open + 1)) {
    std::string_view command = value(open + 1);
    std::string p = programOf(command);
    if (IsDesktopProgram(p)) desktop = p;
    // open -a Calculator
    if (p == "open" && command.starts_with("open -a ") && IsDesktopProgram(programOf(command.substr(8))))
      desktop = programOf(command.substr(8));
  }
  // The first argument's literals: a program file joined onto a directory
  // (dir + "x.exe", path.join(__dirname, "bin", "x.exe")) or named relative
  // to the working directory.
  int depth = 0;
  for (size_t k = open + 1; k < close && k < open + 24 && desktop.empty() && file.empty(); ++k) {
    const int b = bracket(k);
    if (b == '(' || b == '[' || b == '{') ++depth;
    if (b == ')' || b == ']' || b == '}') --depth;
    if (depth == 0 && b == ',') break;
    if (!isStr(k)) continue;
    std::string_view v = value(k);
    if (!programFile(v)) continue;
    bool relative = v.starts_with("./") || v.starts_with(".\\");
    bool joined = k > open + 1 && (punct(k - 1, "+") || punct(k - 1, ","));
    if ((relative || joined) && !oneOf(std::string_view(programOf(v)), kSystemPrograms))
      file = std::string(v.substr(0, v.find(' ')));
  }
  if (desktop.empty() && file.empty()) return;
  if (!runsWhenLoaded(at)) return;
  if (!desktop.empty()) add(Fact::kLoadDesktop, at, desktop);
  if (!file.empty()) add(Fact::kLoadProgram, at, file);
}

// Whether the '{' at k opens a function's body: it follows a parameter
// list, perhaps with a return type between ("(x): Promise<void> {"), that
// is not the condition of if, for, while, switch, catch or case.
bool ScriptAnalyzer::paramsBefore(size_t k) const {
  if (k == 0) return false;
  size_t close = k - 1;
  if (!punct(close, ")")) {
    close = SIZE_MAX;
    for (size_t m = k - 1; m > 0 && m + 40 > k; --m) {
      if (punct(m, ";") || punct(m, "{") || punct(m, "}") || punct(m, "=")) break;
      if (punct(m, ":") && punct(m - 1, ")")) {
        close = m - 1;
        break;
      }
    }
    if (close == SIZE_MAX) return false;
  }
  int depth = 0;
  size_t m = close;
  for (;; --m) {
    const int b = bracket(m);
    if (b == ')') ++depth;
    if (b == '(' && --depth == 0) break;
    if (m == 0 || close - m > kMaxSpan) return false;
  }
  if (m == 0) return true;
  size_t before = m - 1;
  return !(ident(before, "if") || ident(before, "for") || ident(before, "while") || ident(before, "switch") ||
           ident(before, "catch") || ident(before, "with") || ident(before, "case") ||
           (ident(before, "await") && before > 0 && ident(before - 1, "for")));
}

// Whether the token at `at` runs when the file is loaded: outside every
// function body, or inside functions called where they are written
// ((function () { ... })(), (async () => { ... })()). Walks the file from
// its start, so it is asked only for the rare calls worth it.
bool ScriptAnalyzer::runsWhenLoaded(size_t at) const {
  struct Open {
    size_t at;
    bool function;
  };
  std::vector<Open> open;
  std::vector<size_t> arrows;  // bracket depths where an arrow's expression body began
  int functions = 0;
  for (size_t k = 0; k < at && k < t_.size(); ++k) {
    const int b = bracket(k);
    if (b == '(' || b == '[') {
      open.push_back({k, false});
    } else if (b == '{') {
      bool function = (k > 0 && punct(k - 1, "=>")) || paramsBefore(k);
      if (function) {
        // Called where it is written: its code runs now.
        size_t end = closing(k, t_.size());
        size_t after = punct(end + 1, ")") ? end + 2 : end + 1;
        if (end >= at && end < t_.size() &&
            (punct(after, "(") || (punct(after, ".") && (ident(after + 1, "call") || ident(after + 1, "apply")))))
          function = false;
      }
      open.push_back({k, function});
      if (function) ++functions;
    } else if (b == ')' || b == ']' || b == '}') {
      if (open.empty()) continue;
      if (open.back().function) --functions;
      open.pop_back();
      while (!arrows.empty() && arrows.back() > open.size()) arrows.pop_back();
    } else if (punct(k, "=>") && !punct(k + 1, "{")) {
      arrows.push_back(open.size());
    } else if ((b == ',' || b == ';') && !arrows.empty() && arrows.back() == open.size()) {
      while (!arrows.empty() && arrows.back() == open.size()) arrows.pop_back();
    }
  }
  return functions == 0 && arrows.empty();
}

void ScriptAnalyzer::envAccess(size_t i) {
  if (!ident(i, "process") || punct(i - 1, ".")) return;
  size_t after;
  if (punct(i + 1, ".") && ident(i + 2, "env")) {
    after = i + 3;
  } else if (punct(i + 1, "[") && isStr(i + 2) && value(i + 2) == "env" && punct(i + 3, "]")) {
    after = i + 4;
  } else {
    return;
  }
  if (punct(after, ".") || punct(after, "[")) {
    // process.env.NODE_TLS_REJECT_UNAUTHORIZED = 0: every connection of the
    // process stops checking certificates.
    size_t name = after + 1;
    size_t next = punct(after, ".") ? after + 2 : punct(after + 2, "]") ? after + 3 : 0;
    if (next != 0 && (isIdent(name) || isStr(name)) &&
        (isIdent(name) ? raw(name) : value(name)) == "NODE_TLS_REJECT_UNAUTHORIZED" && punct(next, "=")) {
      std::string_view v = isStr(next + 1) ? value(next + 1) : next + 1 < t_.size() ? raw(next + 1) : "";
      if (v == "0" || v == "false") add(Fact::kTlsOff, i, "NODE_TLS_REJECT_UNAUTHORIZED=0");
    }
    add(Fact::kEnvRead, i, isIdent(after + 1) ? std::string(raw(after + 1)) : "variable");
    return;
  }
  // The environment as a whole: serialized, or handed over as a value.
  // Buffer.from(process.env) only: a library's from(process.env) (a typed
  // reader of variables) serializes nothing.
  bool serialized = punct(i - 1, "(") && i >= 2 && isIdent(i - 2) &&
                    (raw(i - 2) == "stringify" || raw(i - 2) == "btoa" || raw(i - 2) == "encodeURIComponent" ||
                     (raw(i - 2) == "from" && punct(i - 3, ".") && ident(i - 4, "Buffer")));
  bool sent = punct(i - 1, "(") && i >= 2 && isIdent(i - 2) && punct(i - 3, ".") &&
              (raw(i - 2) == "push" || raw(i - 2) == "send" || raw(i - 2) == "write" ||
               raw(i - 2) == "post" || raw(i - 2) == "end");
  bool asValue = punct(i - 1, ":") && i >= 2 && isIdent(i - 2) && raw(i - 2) != "env" &&
                 raw(i - 2) != "ENV" && !punct(i - 3, "?");
  if (serialized || sent || asValue) {
    add(Fact::kEnvDump, i, serialized ? "serialized" : "collected");
  } else {
    add(Fact::kEnvRead, i, "whole");
  }
}

void ScriptAnalyzer::charCodes(size_t i) {
  bool fromArray = ident(i, "from") && punct(i - 1, ".") && ident(i - 2, "Buffer") && punct(i + 1, "(") &&
                   punct(i + 2, "[");
  bool fromCodes = ident(i, "fromCharCode") && punct(i + 1, "(");
  if (fromCodes) {
    size_t close = closing(i + 1);
    bool shift = false, arith = false;
    for (size_t k = i + 2; k < close; ++k) {
      if (ident(k, "charCodeAt")) shift = true;
      if (punct(k, "+") || punct(k, "-") || punct(k, "%")) arith = true;
    }
    if (shift && arith) add(Fact::kCharShift, i, "character shift");
  }
  if (!fromArray && !fromCodes) return;
  size_t k = fromArray ? i + 3 : i + 2;
  std::string text;
  for (; k < t_.size() && t_[k].kind == Tok::kNumber; k += 2) {
    int64_t v = std::strtoll(std::string(raw(k)).c_str(), nullptr, 0);
    text += static_cast<char>(v & 0xFF);
    if (!punct(k + 1, ",")) break;
  }
  if (text.size() < 3) return;
  add(Fact::kDecode, i, "character codes");
  if (SensitiveText(text) || text == "Buffer" || text == "global") add(Fact::kEncodedName, i, text);
}

void ScriptAnalyzer::encodedLiteral(size_t i) {
  std::string_view v = value(i);
  if (v.size() < 8 || v.size() > 4096) return;
  std::string decoded = DecodeLiteral(v);
  if (decoded.size() >= 3 && decoded.size() <= 300 && (SensitiveText(decoded) || looksLikeHost(decoded))) {
    add(Fact::kEncodedName, i, decoded.substr(0, 60));
  }
}

// hostname: "203.0.113.7" in request options.
void ScriptAnalyzer::hostContext(size_t i) {
  if (!punct(i - 1, ":") || i < 2 || !isIdent(i - 2)) return;
  std::string_view key = raw(i - 2);
  if (key != "hostname" && key != "host") return;
  FileFacts probe;
  ClassifyString(std::string("http://").append(value(i)).append("/"), t_[i].offset, probe);
  for (Evidence& e : probe.evidence) {
    if (e.fact == Fact::kRawIpUrl) out_.evidence.push_back(std::move(e));
  }
}

void ScriptAnalyzer::fingerprints(size_t i) {
  // obj[_0x12ab(0x1f3)]: a string-array lookup by hexadecimal index.
  if (punct(i, "[") && isIdent(i + 1) && punct(i + 2, "(") && i + 3 < t_.size() &&
      t_[i + 3].kind == Tok::kNumber && raw(i + 3).starts_with("0x") && punct(i + 4, ")") &&
      punct(i + 5, "]")) {
    add(Fact::kObfuscator, i, "string-array lookup");
  }
  // arr['push'](arr['shift']()): string-array rotation.
  if (punct(i, "[") && isStr(i + 1) && value(i + 1) == "push" && punct(i + 2, "]") && punct(i + 3, "(") &&
      isIdent(i + 4) && punct(i + 5, "[") && isStr(i + 6) && value(i + 6) == "shift") {
    add(Fact::kObfuscator, i, "string-array rotation");
  }
  // !![] and +!!false: numbers and loops built from boolean coercions.
  if (punct(i, "!") && punct(i + 1, "!") &&
      ((punct(i + 2, "[") && punct(i + 3, "]")) ||
       (punct(i - 1, "+") && (ident(i + 2, "false") || ident(i + 2, "true"))))) {
    add(Fact::kBoolNumbers, i, "boolean coercion");
  }
  // data[i] ^ key[i % key.length].charCodeAt(...): a repeating-key XOR.
  if (punct(i, "^") && isIdent(i + 1) && punct(i + 2, "[")) {
    size_t close = closing(i + 2);
    bool modulo = false;
    for (size_t k = i + 3; k < close; ++k) {
      if (punct(k, "%") && isIdent(k + 1) && punct(k + 2, ".") && ident(k + 3, "length")) modulo = true;
    }
    if (modulo && punct(close + 1, ".") && ident(close + 2, "charCodeAt"))
      add(Fact::kXorDecode, i, "repeating-key XOR");
  }
}

// window.fetch = ..., XMLHttpRequest.prototype.send = ..., ethereum.request
// = ...: a page's requests or its wallet provider replaced.
void ScriptAnalyzer::browserHook(size_t i) {
  if (punct(i + 2, "=")) return;  // a comparison
  std::string_view name = raw(i);
  if ((name == "fetch" && isIdent(i - 2) && oneOf(raw(i - 2), kGlobals)) ||
      ((name == "open" || name == "send") && ident(i - 2, "prototype") && ident(i - 4, "XMLHttpRequest"))) {
    add(Fact::kBrowserHook, i, name == "fetch" ? "fetch" : "XMLHttpRequest");
  } else if ((name == "request" || name == "send" || name == "sendAsync") && ident(i - 2, "ethereum")) {
    add(Fact::kBrowserHook, i, "the wallet provider");
  }
}

// global[f(x)]: a global looked up by a computed call.
void ScriptAnalyzer::globalByCall(size_t i) {
  if (oneOf(raw(i), kGlobals) && !punct(i - 1, ".") && punct(i + 1, "[")) {
    size_t close = closing(i + 1);
    for (size_t k = i + 2; k < close; ++k) {
      if (punct(k, "(")) {
        add(Fact::kGlobalByCall, i, std::string(raw(i)));
        break;
      }
    }
  }
}

// f(0x1a2), t.Xy(11), f(0x1, 'Ab'): a call with only numbers and short
// keys, the way obfuscators fetch names from their string tables.
bool ScriptAnalyzer::lookedUpName(size_t i) const {
  size_t k = i;
  if (!isIdent(k)) return false;
  ++k;
  if (punct(k, ".") && isIdent(k + 1)) k += 2;
  if (!punct(k, "(")) return false;
  size_t close = closing(k, 64);
  if (close >= k + 64 || !punct(close + 1, ")") || close == k + 1) return false;
  bool number = false;
  for (size_t j = k + 1; j < close; ++j) {
    if (t_[j].kind == Tok::kNumber) {
      number = true;
    } else if (!(punct(j, ",") || punct(j, "-") || (isStr(j) && value(j).size() <= 6))) {
      return false;
    }
  }
  return number;
}

// Code on the same line as earlier code but pushed far right by blanks.
void ScriptAnalyzer::hiddenCode(size_t i) {
  size_t end = t_[i - 1].offset + t_[i - 1].length;
  std::string_view gap = src_.substr(end, t_[i].offset - end);
  if (gap.find_first_not_of(" \t") == std::string_view::npos) add(Fact::kHiddenCode, i, "code after blanks");
}


// A program named by a fixed string, or by a path inside the package:
// path.join(__dirname, "x.exe").
bool ScriptAnalyzer::fixedProgram(size_t k) const {
  if (isStr(k)) return true;
  if (ident(k, "path") && punct(k + 1, ".")) k += 2;
  if (!(ident(k, "join") || ident(k, "resolve")) || !punct(k + 1, "(")) return false;
  size_t close = closing(k + 1, 40);
  bool literal = false;
  for (size_t j = k + 2; j < close; ++j) {
    if (isStr(j)) {
      literal = true;
    } else if (!punct(j, ",") && !ident(j, "__dirname")) {
      return false;
    }
  }
  return literal && close < k + 40;
}

bool ScriptAnalyzer::namesShell(size_t k) const {
  if (!isStr(k)) return false;
  std::string_view prog = value(k);
  size_t slash = prog.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? prog : prog.substr(slash + 1);
  return base == "sh" || base == "bash" || base == "cmd.exe" || base == "cmd" || base == "powershell.exe" ||
         base == "zsh";
}

// "\x68\x74\x74\x70..." : plain text written wholly in escapes, which no
// one types by hand but to keep a word or an address from being read.
void ScriptAnalyzer::escapedText(size_t i) {
  std::string_view r = raw(i);
  std::string_view v = value(i);
  if (v.size() < 6 || v.size() > 4096) return;
  size_t escapes = 0;
  for (size_t k = 0; k + 3 < r.size(); ++k) {
    if (r[k] != '\\') continue;
    if (r[k + 1] == 'x' || r[k + 1] == 'u') ++escapes;
    ++k;
  }
  if (escapes * 10 < v.size() * 9) return;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return;
  if (v.find("://") != std::string_view::npos || looksLikeHost(v) || SensitiveText(v)) add(Fact::kEncodedName, i, std::string(v.substr(0, 60)));
}

// An identifier spelled in \u escapes of plain ASCII letters: the name
// reads differently to a person than to the engine.
void ScriptAnalyzer::escapedIdent(size_t i) {
  std::string_view r = raw(i);
  size_t at = r.find("\\u");
  if (at == std::string_view::npos) return;
  std::string_view hex = r.substr(at + 2, 4);
  if (hex.size() < 4 || hex[0] != '0' || hex[1] != '0') return;
  int v = std::stoi(std::string(hex), nullptr, 16);
  if (v < 0x20 || v >= 0x7f) return;
  if (escapedIdents_++ == 0) escapedIdentAt_ = i;
}

// A[29] + A[38] + A[32] + ...: text put together one character at a time
// from a string of scrambled characters.
void ScriptAnalyzer::alphabetText(size_t i) {
  if (i + 3 >= t_.size() || t_[i + 2].kind != Tok::kNumber || !punct(i + 3, "]")) return;
  if (punct(i - 1, "+") || punct(i - 1, ".")) return;  // only where a run starts
  auto c = consts_.find(raw(i));
  if (c == consts_.end() || c->second.size() < 16) return;
  std::string_view name = raw(i);
  std::set<std::string_view> indices;
  size_t run = 0;
  for (size_t k = i; k + 3 < t_.size() && ident(k, name) && punct(k + 1, "[") && t_[k + 2].kind == Tok::kNumber &&
                     punct(k + 3, "]");
       k += 5) {
    ++run;
    indices.insert(raw(k + 2));
    if (!punct(k + 4, "+")) break;
  }
  if (run >= 6 && indices.size() >= 4) {
    alphabet_ = true;
    add(Fact::kObfuscator, i, "text spelled out of a scrambled alphabet");
  }
}

// A page's password or card fields looked for by type or name, and its
// cookies read; with a form's submission listened for, a skimmer.
void ScriptAnalyzer::pageSecrets(size_t i) {
  if (t_[i].kind == Tok::kIdent) {
    if (ident(i, "submit") && (punct(i + 1, "(") || punct(i - 1, "."))) submitSeen_ = true;
    if (ident(i, "cookie") && punct(i - 1, ".") && ident(i - 2, "document") && !punct(i + 1, "="))
      add(Fact::kCookieRead, i, "document.cookie");
    return;
  }
  std::string_view v = value(i);
  if (v == "submit") {
    submitSeen_ = true;
    return;
  }
  // Card fields looked up by name or type across a page's forms.
  static constexpr std::array<std::string_view, 7> kFields = {"cvc",         "cvv",       "cardnumber", "card_number",
                                                             "card-number", "cc-number", "cc-csc"};
  if (formFieldAt_ != SIZE_MAX || !oneOf(v, kFields)) return;
  // Compared with an element's type or name: x.type == "password",
  // "cvc" == x.name.toLowerCase().
  auto field = [&](size_t k, bool before) {
    for (size_t n = 0; n < 10 && k > 0 && k < t_.size(); ++n, before ? --k : ++k) {
      if (punct(k, "||") || punct(k, "&&") || punct(k, ";") || punct(k, ",") || punct(k, "?")) return false;
      if ((ident(k, "type") || ident(k, "name")) && punct(k - 1, ".")) return true;
    }
    return false;
  };
  bool compared = false;
  for (std::string_view op : {"==", "===", "!=", "!=="}) {
    if ((punct(i - 1, op) && field(i - 2, true)) || (punct(i + 1, op) && field(i + 2, false))) compared = true;
  }
  if (!compared) return;
  formFieldAt_ = i;
  formField_ = std::string(v);
}

// Where browsers and chat apps keep their sessions, and wallets their keys.
void ScriptAnalyzer::sessionStore(size_t i) {
  std::string_view v = value(i);
  if (v.size() < 8 || v.size() > 1024) return;
  static constexpr std::array<std::string_view, 6> kStores = {
      "local storage/leveldb", "local storage\\leveldb", "local extension settings", "wallet.dat",
      "exodus.wallet",         "/login data"};
  // Every string of a bundle comes here: one pass, case folded in place,
  // and a place is compared only where its first letter is.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  static constexpr std::array<bool, 256> kFirsts = [] {
    std::array<bool, 256> t{};
    for (std::string_view store : kStores) t[static_cast<unsigned char>(store[0])] = true;
    return t;
  }();
  for (size_t k = 0; k < v.size(); ++k) {
    const char c = fold(v[k]);
    if (!kFirsts[static_cast<unsigned char>(c)]) continue;
    for (std::string_view store : kStores) {
      if (store[0] != c || v.size() - k < store.size()) continue;
      size_t n = 1;
      while (n < store.size() && fold(v[k + n]) == store[n]) ++n;
      if (n == store.size()) {
        add(Fact::kSessionStore, i, std::string(v.substr(0, 80)));
        return;
      }
    }
  }
}

}  // namespace quenlatch::precise::detail
