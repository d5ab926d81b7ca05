/*
 * Turns single strings and whole shell texts into evidence facts in a FileFacts. ClassifyString
 * handles one string: it finds URLs or a bare host name and sorts each host by fixed lists and
 * address ranges. It then runs regular expressions for credential paths, shell downloads, library
 * preloading, publishing, temporary and DLL paths, each behind a cheap character-set or substring
 * test so that an expression runs only on text that could match. AnalyzeShell adds the
 * command-level facts from AnalyzeShellCommands, then classifies each non-comment line. FactName
 * gives each fact a readable phrase, and Index builds a per-kind table that First and All use once
 * it exists.
 */
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "precise/facts.h"
#include "precise/shell.h"

// Facts carried by text: URLs and hosts, credential locations, shell
// commands that download or run, dynamic-linker tricks.
namespace quenlatch::precise {
namespace {

// Out-of-band testing hosts, request bins, chat webhooks, paste sites and
// tunnels: places where stolen data is dropped, rarely a real dependency.
constexpr std::array<std::string_view, 30> kExfilHosts = {"oastify.com",      "burpcollaborator.net",
                                                          "oast.fun",         "oast.pro",
                                                          "oast.live",        "oast.site",
                                                          "oast.online",      "oast.me",
                                                          "interact.sh",      "interactsh.com",
                                                          "canarytokens.com", "dnslog.cn",
                                                          "ceye.io",          "requestbin.net",
                                                          "requestbin.com",   "pipedream.net",
                                                          "webhook.site",     "requestcatcher.com",
                                                          "beeceptor.com",    "hookbin.com",
                                                          "ngrok.io",         "ngrok-free.app",
                                                          "ngrok.app",        "trycloudflare.com",
                                                          "serveo.net",       "loca.lt",
                                                          "pastebin.com",     "transfer.sh",
                                                          "requestrepo.com",  "hastebin.com"};

// Webhook endpoints of chat services, recognised by host and path.
constexpr std::array<std::string_view, 4> kExfilPaths = {"discord.com/api/webhooks",
                                                         "discordapp.com/api/webhooks",
                                                         "api.telegram.org/bot", "hooks.slack.com/services"};

// Services that answer with the caller's public address.
constexpr std::array<std::string_view, 5> kIpEchoHosts = {"ipinfo.io", "ip-api.com", "api.ipify.org",
                                                          "icanhazip.com", "ifconfig.me"};

// Matches whole trailing labels, not a bare suffix. With suffix example.org, 'example.org' and
// 'a.example.org' pass, but 'notexample.org' fails because the byte before the suffix must be a
// dot.
bool endsWithHost(std::string_view host, std::string_view suffix) {
  if (host.size() < suffix.size()) return false;
  if (host.substr(host.size() - suffix.size()) != suffix) return false;
  return host.size() == suffix.size() || host[host.size() - suffix.size() - 1] == '.';
}

// Lowers ASCII A-Z only; every other byte, including UTF-8 sequences, is kept as is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A dotted quad outside loopback, private, link-local and multicast space.
bool isPublicIPv4(std::string_view host) {
  std::array<int, 4> parts{};
  size_t i = 0;
  // Each part must start with a digit. Up to four digits are read, so a part such as 0255 is
  // caught by the digits > 3 test instead of being split; a three-digit part like 010 reads as 10.
  for (int p = 0; p < 4; ++p) {
    if (i >= host.size() || host[i] < '0' || host[i] > '9') return false;
    int v = 0, digits = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4)
      v = v * 10 + (host[i++] - '0'), ++digits;
    if (v > 255 || digits > 3) return false;
    parts[p] = v;
    if (p < 3) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
  }
  // Any trailing text, such as a fifth part, means the host is not a dotted quad.
  if (i != host.size()) return false;
  int a = parts[0], b = parts[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  return true;
}

// Names that point back at this machine or at reserved local and test suffixes. The tests are
// case-sensitive; classifyHost passes the lowered name.
bool isLocalHost(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".test") || host.ends_with(".invalid") || host.starts_with("127.") ||
         host == "0.0.0.0" || host == "[::1]";
}

// Checks run in order and stop at the first match: drop-site hosts by label suffix, then webhook
// paths, then address-echo services. Only URLs reach the last step, where a public dotted quad
// becomes a raw-IP fact and any other dotted, non-local name a literal-URL fact. A bare host in no
// list adds nothing, and a single-label URL host such as 'server' is skipped.
void classifyHost(std::string_view host, std::string_view rest, uint32_t offset, bool isUrl, FileFacts& out) {
  std::string h = lower(host);
  for (std::string_view s : kExfilHosts) {
    if (endsWithHost(h, s)) {
      out.evidence.push_back({Fact::kExfilHost, offset, h});
      return;
    }
  }
  // rest is the up to 64 bytes after the host, unlowered, so a path entry matches only when host
  // and path both appear, and the path part only in its listed case.
  std::string hostAndPath = h + std::string(rest);
  for (std::string_view s : kExfilPaths) {
    if (hostAndPath.find(s) != std::string::npos) {
      out.evidence.push_back({Fact::kExfilHost, offset, std::string(s)});
      return;
    }
  }
  for (std::string_view s : kIpEchoHosts) {
    if (endsWithHost(h, s)) {
      out.evidence.push_back({Fact::kHostInfo, offset, "public address"});
      return;
    }
  }
  if (!isUrl) return;
  if (isPublicIPv4(h)) {
    out.evidence.push_back({Fact::kRawIpUrl, offset, h});
  } else if (!isLocalHost(h) && h.find('.') != std::string::npos) {
    out.evidence.push_back({Fact::kLiteralUrl, offset, h});
  }
}

// Letters, digits, dot, hyphen and underscore; the host ends at the first other byte, so a port or
// path is never part of it.
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// For each '://', walks back over letters to take the scheme and forward over host characters to
// take the host. The next search starts after the host, or just past '://' when no host follows,
// so the loop always advances.
void classifyUrls(std::string_view v, uint32_t offset, FileFacts& out) {
  size_t at = 0;
  while ((at = v.find("://", at)) != std::string_view::npos) {
    size_t s = at;
    while (s > 0 && ((v[s - 1] >= 'a' && v[s - 1] <= 'z') || (v[s - 1] >= 'A' && v[s - 1] <= 'Z'))) --s;
    std::string scheme = lower(v.substr(s, at - s));
    size_t h = at + 3;
    size_t e = h;
    while (e < v.size() && isHostChar(v[e])) ++e;
    // ends_with lets compound schemes count: 'git+https' passes as https, while 'file' and 'ssh'
    // are ignored.
    if (scheme.ends_with("http") || scheme.ends_with("https") || scheme.ends_with("ws") ||
        scheme.ends_with("wss") || scheme.ends_with("ftp")) {
      if (e > h) classifyHost(v.substr(h, e - h), v.substr(e, 64), offset, true, out);
    }
    at = e > at + 3 ? e : at + 3;
  }
}

// A whole string that is a host name: the hostname of request options, a
// DNS name to resolve.
void classifyBareHost(std::string_view v, uint32_t offset, FileFacts& out) {
  // Needs 4 to 253 bytes, a dot, and only host characters: 'api.example.org' passes, while
  // 'lib/x.js' fails on the slash and a sentence fails on its spaces.
  if (v.size() < 4 || v.size() > 253 || v.find('.') == std::string_view::npos) return;
  if (!std::all_of(v.begin(), v.end(), isHostChar)) return;
  classifyHost(v, "", offset, false, out);
}

struct Patterns {
  // A name must follow the string start or a slash, backslash, tilde, quote or blank, so
  // '~/.npmrc' matches but 'my.npmrc' does not. Case is ignored.
  RE2 cred{R"((?i)(^|[/\\~'"\s])(\.npmrc|\.ssh[/\\]|id_rsa|id_ed25519|\.aws[/\\]credentials|\.bash_history|)"
           R"(\.zsh_history|\.git-credentials|\.docker[/\\]config\.json|\.kube[/\\]config|\.gnupg)|)"
           R"(/etc/passwd|/etc/shadow|Login Data|Local Storage[/\\]leveldb|Local Extension Settings|)"
           R"(wallet\.dat|exodus\.wallet|\.config[/\\]solana|[/\\]config[/\\]SAM\b)"};
  // curl or wget counts only when a URL or an output flag follows within the same command segment,
  // with no |, ;, & or newline between; the Windows download commands count wherever they appear.
  RE2 download{
      R"((?i)\b(curl|wget)\b[^|;&\n]*(\b(https?|ftp)://|\s-[a-z]*o\b|\s--output\b)|invoke-webrequest|)"
      R"(downloadstring|downloadfile|start-bitstransfer|certutil(\.exe)?\s+-urlcache|bitsadmin\s+/transfer|\biwr\s)"};
  // Running means piping into a shell or node, chmod with +x or an octal mode holding a 1, 5 or 7,
  // running ./ after a separator, or one of the Windows script and library launchers.
  RE2 run{
      R"((?i)\|\s*(ba|z|da)?sh\b|\bchmod\s+(\+x|[0-7]*[157][0-7]*\s)|(&&|;|\|\|)\s*\./|\brundll32\b|)"
      R"(\bregsvr32\b|\bmshta\b|\biex\b|invoke-expression|\bstart\s+\S+\.(exe|bat|cmd|vbs)\b|\|\s*node\b)"};
  RE2 preload{R"(\bLD_PRELOAD\s*=|DYLD_INSERT_LIBRARIES\s*=)"};
  RE2 publish{R"(\b(npm|yarn|pnpm)\s+publish\b)"};
  // The Unix temporary paths are anchored, so they match only a string that starts with them.
  RE2 temp{R"((?i)^/tmp/|^/var/tmp/|%temp%|\\temp\\|appdata[/\\]local[/\\]temp)"};
  // A hidden file is one whose last path component starts with a dot directly inside a temporary
  // directory, such as /tmp/.s.
  RE2 hiddenTemp{R"((?i)(^/tmp/|^/var/tmp/|%temp%[/\\]|\\temp\\)\.[^/\\]+$)"};
  RE2 dll{R"((?i)\.dll$)"};
};

const Patterns& patterns() {
  // Compiled once, on first use, and shared; C++ makes this static initialisation thread-safe.
  static const Patterns p;
  return p;
}

// Bits 0 to 41 hold the 26 letters, 10 digits and six punctuation marks, so bit 42 stands for
// every other byte.
constexpr uint64_t kOther = uint64_t{1} << 42;

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Folds case first, so 'A' and 'a' share bit 0, and '7' maps to bit 33. Many bytes share kOther,
// so a set of bits can only rule text out, never prove a match.
constexpr uint64_t bit(char raw) {
  char c = fold(raw);
  if (c >= 'a' && c <= 'z') return uint64_t{1} << (c - 'a');
  if (c >= '0' && c <= '9') return uint64_t{1} << (26 + c - '0');
  switch (c) {
    case '.':
      return uint64_t{1} << 36;
    case '_':
      return uint64_t{1} << 37;
    case ' ':
      return uint64_t{1} << 38;
    case '/':
      return uint64_t{1} << 39;
    case ':':
      return uint64_t{1} << 40;
    case '-':
      return uint64_t{1} << 41;
    default:
      return kOther;
  }
}

// bit() of every byte: strings are long, and this runs on each of them.
constexpr std::array<uint64_t, 256> kBits = [] {
  std::array<uint64_t, 256> t{};
  // Bytes above 127 reach bit() as non-letter chars, which fall to kOther.
  for (int c = 0; c < 256; ++c) t[c] = bit(static_cast<char>(c));
  return t;
}();

// A word and the characters it needs, worked out when compiled.
struct Word {
  template <size_t N>
  constexpr Word(const char (&w)[N]) : text(w, N - 1) {  // NOLINT: built from literals
    for (char c : text) need |= kBits[static_cast<unsigned char>(c)];
  }

  std::string_view text;
  uint64_t need = 0;
};

// What a string holds, for the cheap tests that decide whether a pattern
// runs: the characters present, folded to lower case (a word whose
// characters are not all there cannot be in the text, in any case), and the
// text lowered, made only when some word passes that test.
class Text {
 public:
  // One pass per string builds chars_, which then answers every MayHold test on that string.
  explicit Text(std::string_view v) : v_(v) {
    for (char c : v) chars_ |= kBits[static_cast<unsigned char>(c)];
  }

  // True only when every bit the word needs is present; text holding no 'p' fails 'tmp' without a
  // search.
  bool MayHold(const Word& word) const { return (word.need & ~chars_) == 0; }
  // The bit test is case-folded but the search is not, so 'Curl' does not hold 'curl'.
  bool Holds(const Word& word) const { return MayHold(word) && v_.find(word.text) != v_.npos; }

  // Whether the text may hold one of the words (lower case) in any case.
  // Text beyond ASCII always may: the patterns fold case by Unicode.
  template <size_t N>
  bool MayHoldFolded(const std::array<Word, N>& words) {
    // The kOther test rules out the byte scan for most ASCII text. When a high byte is present,
    // every word counts as possible, since ASCII folding here cannot rule out a Unicode
    // case-folded match.
    if ((chars_ & kOther) != 0 && !std::all_of(v_.begin(), v_.end(), [](char c) { return c >= 0; }))
      return true;
    for (const Word& w : words) {
      if (!MayHold(w)) continue;
      // The lowered copy is made on the first word that passes the bit test and reused for later
      // words and later calls on this Text.
      if (low_.empty()) {
        low_.assign(v_);
        for (char& c : low_) c = fold(c);
      }
      if (low_.find(w.text) != low_.npos) return true;
    }
    return false;
  }

 private:
  std::string_view v_;
  uint64_t chars_ = 0;
  std::string low_;
};

// Words that every match of the credential, temporary-directory and
// library patterns holds: the regular expressions run only on such text.
constexpr std::array<Word, 16> kCredWords = {"npmrc",  "ssh",    "id_",    "aws",   "histor", "credential",
                                             "docker", "kube",   "gnupg",  "passw", "shadow", "login data",
                                             "local ", "wallet", "solana", "sam"};
// 'tmp' covers the Unix paths and 'temp' the Windows forms.
constexpr std::array<Word, 2> kTempWords = {"tmp", "temp"};
constexpr std::array<Word, 1> kDllWords = {".dll"};
// Words tested on every string: their character sets are made when compiled.
constexpr Word kScheme = "://", kPreloadWord = "_PRELOAD", kDyldWord = "DYLD_INSERT", kPublishWord = "publish";

bool mayBeShell(const Text& v) {
  // The search is case-sensitive, hence both Invoke spellings. Without one of these hints, the
  // download and run expressions are not run.
  static constexpr std::array<Word, 10> kHints = {"curl",   "wget",     "Invoke",   "invoke", "certutil",
                                                  "bitsad", "Download", "rundll32", "iwr ",   "Start-Bits"};
  return std::any_of(kHints.begin(), kHints.end(), [&](const Word& h) { return v.Holds(h); });
}

}  // namespace

void ClassifyString(std::string_view v, uint32_t offset, FileFacts& out, bool shellText) {
  // Strings under 4 bytes add nothing.
  if (v.size() < 4) return;
  const Patterns& p = patterns();
  Text text(v);
  // A string holding '://' is searched for URLs; any other string is tried as one host name.
  if (text.Holds(kScheme)) {
    classifyUrls(v, offset, out);
  } else {
    classifyBareHost(v, offset, out);
  }
  re2::StringPiece sp(v.data(), v.size());
  // The credential test runs only under 4096 bytes, and the temporary and DLL tests only under
  // 512; the first 80 bytes become the credential evidence.
  if (v.size() < 4096 && text.MayHoldFolded(kCredWords) && RE2::PartialMatch(sp, p.cred))
    out.evidence.push_back({Fact::kCredPath, offset, std::string(v.substr(0, 80))});
  // AnalyzeShell passes shellText as true, because its text already went through
  // AnalyzeShellCommands, so this download test is for strings from other sources.
  if (!shellText && mayBeShell(text)) {
    bool download = RE2::PartialMatch(sp, p.download);
    if (download && RE2::PartialMatch(sp, p.run)) {
      out.evidence.push_back({Fact::kShellDropper, offset, "downloads and runs a program (shell command)"});
    } else if (download) {
      out.evidence.push_back({Fact::kShellDownload, offset, "download"});
    }
  }
  // The substring guards are case-sensitive like the preload and publish expressions, so they turn
  // away no text those expressions could match.
  if (text.Holds(kPreloadWord) || text.Holds(kDyldWord)) {
    if (RE2::PartialMatch(sp, p.preload)) out.evidence.push_back({Fact::kPreload, offset, "library preload"});
  }
  if (text.Holds(kPublishWord) && RE2::PartialMatch(sp, p.publish)) {
    out.evidence.push_back({Fact::kPublish, offset, "publish"});
  }
  if (v.size() < 512 && text.MayHoldFolded(kTempWords) && RE2::PartialMatch(sp, p.temp)) {
    out.evidence.push_back({Fact::kTempDir, offset, "temporary directory"});
    // The hidden-file test runs only after the temporary-directory pattern matched, and its
    // evidence keeps the whole string.
    if (RE2::PartialMatch(sp, p.hiddenTemp))
      out.evidence.push_back({Fact::kHiddenTempFile, offset, std::string(v)});
  }
  if (v.size() < 512 && text.MayHoldFolded(kDllWords) && RE2::PartialMatch(sp, p.dll))
    out.evidence.push_back({Fact::kDllPath, offset, std::string(v)});
}

// Command-level facts come first, from the whole text at once. Then each line is classified alone,
// with offset set to the byte where the line starts.
FileFacts AnalyzeShell(std::string_view text) {
  FileFacts out;
  AnalyzeShellCommands(text, out);
  size_t start = 0;
  // Line by line, so that offsets point at the command.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t hash = line.find_first_not_of(" \t");
    // Blank lines and lines whose first non-blank character is '#' are skipped.
    if (hash != std::string_view::npos && line[hash] != '#')
      ClassifyString(line, static_cast<uint32_t>(start), out, true);
    start = end + 1;
  }
  return out;
}

// One phrase for each fact kind. The final return is reached only by a value outside the listed
// enumerators.
std::string_view FactName(Fact f) {
  switch (f) {
    case Fact::kExec:
      return "runs a program";
    case Fact::kNetSend:
      return "makes a network request";
    case Fact::kHostInfo:
      return "reads host identity";
    case Fact::kEnvRead:
      return "reads the environment";
    case Fact::kEnvDump:
      return "collects the whole environment";
    case Fact::kCredPath:
      return "names a credential file";
    case Fact::kFsRead:
      return "reads a file";
    case Fact::kFsWrite:
      return "writes a file";
    case Fact::kChmod:
      return "changes file permissions";
    case Fact::kTempDir:
      return "uses the temporary directory";
    case Fact::kHiddenTempFile:
      return "names a hidden file in the temporary directory";
    case Fact::kDecode:
      return "decodes data";
    case Fact::kEval:
      return "evaluates code";
    case Fact::kDecodeEval:
      return "evaluates decoded data";
    case Fact::kPacked:
      return "evaluates a packed script";
    case Fact::kObfuscator:
      return "obfuscator output";
    case Fact::kBoolNumbers:
      return "numbers built from booleans";
    case Fact::kXorDecode:
      return "XOR decoding";
    case Fact::kCharShift:
      return "character-shifting decoder";
    case Fact::kHiddenApi:
      return "reaches an API by computed name";
    case Fact::kEncodedName:
      return "encoded name";
    case Fact::kGlobalByCall:
      return "global looked up by computed name";
    case Fact::kLiteralUrl:
      return "hard-coded URL";
    case Fact::kRawIpUrl:
      return "raw IP address";
    case Fact::kExfilHost:
      return "exfiltration service";
    case Fact::kShellDownload:
      return "shell download";
    case Fact::kShellDropper:
      return "shell download and run";
    case Fact::kPreload:
      return "library preload";
    case Fact::kDllPath:
      return "Windows library path";
    case Fact::kInjectCall:
      return "injection call";
    case Fact::kSilentSpawn:
      return "detached silent process";
    case Fact::kPublish:
      return "package publish";
    case Fact::kManifestWrite:
      return "rewrites package.json";
    case Fact::kHiddenCode:
      return "code hidden by blanks";
    case Fact::kReverseShell:
      return "reverse shell";
    case Fact::kSocketWrite:
      return "writes to a socket";
    case Fact::kShellSend:
      return "sends host data with a shell command";
    case Fact::kShellFetch:
      return "suspect download";
    case Fact::kShellDecodeRun:
      return "decodes and runs";
    case Fact::kDestructive:
      return "destructive command";
    case Fact::kPersistence:
      return "persistence";
    case Fact::kDesktopLaunch:
      return "opens a desktop program";
    case Fact::kDetached:
      return "runs out of sight";
    case Fact::kUrlInstall:
      return "installs from a URL";
    case Fact::kRemoteRun:
      return "runs what it downloads";
    case Fact::kRunsChmodded:
      return "runs what it made executable";
    case Fact::kFlow:
      return "reads data that is sent";
    case Fact::kFlowSink:
      return "sends data";
    case Fact::kBrowserHook:
      return "replaces a browser API";
    case Fact::kWalletAddress:
      return "wallet address";
    case Fact::kFormCapture:
      return "reads password or card fields";
    case Fact::kCookieRead:
      return "reads cookies";
    case Fact::kTlsOff:
      return "turns off certificate checks";
    case Fact::kDisguisedBinary:
      return "program disguised as a script";
    case Fact::kSessionStore:
      return "names session or wallet stores";
    case Fact::kRemoteCommand:
      return "runs commands received over the network";
    case Fact::kSystemProxy:
      return "runs code through a system program";
    case Fact::kDisguisedScript:
      return "runs a file named as documentation";
    case Fact::kGeoWipe:
      return "deletes files depending on the host's location";
    case Fact::kLoadDesktop:
      return "starts a desktop program when loaded";
    case Fact::kLoadProgram:
      return "starts a program file when loaded";
    case Fact::kInstallHook:
      return "install script";
    case Fact::kUrlDependency:
      return "URL dependency";
    case Fact::kNone:
      return "none";
  }
  return "fact";
}

void FileFacts::Index() {
  // indexed_ is set even for empty evidence, so First and All then answer from the empty start_
  // without scanning. Evidence pushed after this call is not in the table while indexed_ stays
  // set.
  indexed_ = true;
  order_.clear();
  start_.clear();
  if (evidence.empty()) return;
  // A counting sort by kind, stable.
  start_.assign(kFactCount + 1, 0);
  // Counts land one slot up, and the prefix sum turns them into starts. For kinds 2, 0, 2 the
  // counts are [0,1,0,2,...] and the starts [0,1,1,3,...], so kind 0 spans [0,1), kind 1 is empty,
  // and kind 2 spans [1,3).
  for (const Evidence& e : evidence) ++start_[static_cast<size_t>(e.fact) + 1];
  for (size_t k = 1; k <= kFactCount; ++k) start_[k] += start_[k - 1];
  order_.resize(evidence.size());
  // next holds the running write position per kind. Writing in input order keeps the sort stable:
  // for kinds 2, 0, 2, order_ becomes [1,0,2].
  std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
  for (size_t i = 0; i < evidence.size(); ++i) order_[next[static_cast<size_t>(evidence[i].fact)]++] = static_cast<uint32_t>(i);
}

bool FileFacts::Has(Fact f) const { return First(f) != nullptr; }

// With the table, the first evidence of a kind in input order is found in constant time; without
// it, a linear scan gives the same answer.
const Evidence* FileFacts::First(Fact f) const {
  if (indexed_) {
    if (start_.empty()) return nullptr;
    const size_t k = static_cast<size_t>(f);
    return start_[k] == start_[k + 1] ? nullptr : &evidence[order_[start_[k]]];
  }
  for (const Evidence& e : evidence) {
    if (e.fact == f) return &e;
  }
  return nullptr;
}

// Returns pointers into evidence in input order, taken from the kind's range in the table or from
// a linear scan.
std::vector<const Evidence*> FileFacts::All(Fact f) const {
  std::vector<const Evidence*> out;
  if (indexed_) {
    if (start_.empty()) return out;
    const size_t k = static_cast<size_t>(f);
    for (size_t j = start_[k]; j < start_[k + 1]; ++j) out.push_back(&evidence[order_[j]]);
    return out;
  }
  for (const Evidence& e : evidence) {
    if (e.fact == f) out.push_back(&e);
  }
  return out;
}

}  // namespace quenlatch::precise
