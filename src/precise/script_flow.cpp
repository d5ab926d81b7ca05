/*
 * Tracks data in JavaScript tokens from reads of host identity, the environment, secret variables,
 * credential files and command output to calls that send it over the network or run a network
 * tool, and separately finds code that runs what a request or a server delivers. flows() drives
 * the work: it records where each label is first read, runs remoteCode() when a sender or server
 * sits beside exec or eval, returns early without a strong source or a sender, then builds brace
 * matches, a function table and call sites, spreads labels over names for up to four rounds and
 * ends in sinks(). Labels are bits kept per name in flowNames_; flowTaint() is the one place that
 * adds them and sets changed_, which ends each propagation loop once a round adds nothing.
 * reportFlow() turns a sink's labels into a source fact and a sink fact that share one detail
 * string.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "precise/script.h"

// Data flow from what identifies the host or holds secrets to what sends
// data away. A flow is reported only with both ends found: the place that
// reads the data and the call that sends it, joined through assignments,
// literals, concatenation, encoders, function arguments and returns.
namespace quenlatch::precise::detail {
namespace {

// Tokens an assigned value is read for: a statement, not a program.
constexpr size_t kMaxFlowSpan = 600;

// Exact, case-sensitive membership by linear search; the tables are small.
template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 4> kHostMembers = {"hostname", "userInfo", "networkInterfaces", "homedir"};
constexpr std::array<std::string_view, 4> kIdMembers = {"getuid", "geteuid", "getgid", "getegid"};
// Members that count as a request only when called on one of kNetModules.
constexpr std::array<std::string_view, 12> kNetMembers = {
    "request", "get",      "connect",    "createConnection", "Socket",       "lookup",
    "resolve", "resolve4", "resolveTxt", "resolveAny",       "resolveCname", "resolve6"};
constexpr std::array<std::string_view, 7> kNetModules = {"http", "https", "http2", "net", "tls", "dgram", "dns"};
// Any call on these modules, or on any of their members, counts as a request.
constexpr std::array<std::string_view, 12> kClientModules = {
    "axios",      "node-fetch", "got",         "request",          "needle",         "superagent",
    "undici",     "cross-fetch", "isomorphic-fetch", "phin", "sync-request", "socket-io-client"};
constexpr std::array<std::string_view, 5> kPayloadMembers = {"write", "end", "send", "sendBeacon", "emit"};
// Names that run commands; remoteCode() also accepts them when called bare with no alias.
constexpr std::array<std::string_view, 6> kRunMembers = {"exec", "execSync", "spawn", "spawnSync", "execFile", "execFileSync"};
// execSink() matches these as whole words: at the start or after a space or slash, and at the end
// or before a space.
constexpr std::array<std::string_view, 9> kNetCommands = {"curl", "wget", "nslookup", "dig", "ping",
                                                          "nc",   "ncat", "host",     "telnet"};

// Environment variables whose values are secrets.
bool secretName(std::string_view n) {
  // Upper-cased copy, so "npm_token" becomes "NPM_TOKEN", contains "TOKEN" and counts; any
  // substring match is enough.
  std::string u(n);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view w : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "APIKEY", "ACCESS_KEY",
                             "PRIVATE_KEY", "CREDENTIAL", "AUTH"}) {
    if (u.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The labels of host data an expression holds, or 0. Labels are bits.
uint32_t ScriptAnalyzer::flowSourceAt(size_t i, size_t& next) const {
  // next defaults to one past i, so a caller that skips to next always moves forward.
  next = i + 1;
  if (!isIdent(i)) return 0;
  std::string_view r = raw(i);
  // Reading a credential file: fs.readFileSync(path naming one).
  if ((r == "readFileSync" || r == "readFile") && punct(i + 1, "(")) {
    size_t close = closing(i + 1, 40);
    for (size_t k = i + 2; k < close; ++k) {
      if (credentialAt(k)) {
        next = close + 1;
        return kCredentials;
      }
    }
    return 0;
  }
  // From here a name reached through a dot is never a source on its own; only require(...), an
  // alias, or process start one.
  if (punct(i - 1, ".")) return 0;
  // os.hostname(), require("os").userInfo(), a bound member: hostname().
  std::string module;
  size_t member = 0;
  // Tokens require ( "os" ) . hostname at i through i+5; the member is checked below.
  if (r == "require" && punct(i + 1, "(") && isStr(i + 2) && punct(i + 3, ")") && punct(i + 4, ".") &&
      isIdent(i + 5)) {
    module = CanonicalModule(value(i + 2));
    member = i + 5;
  } else if (aliasMask_.MayHold(r)) {
    auto it = alias_.find(r);
    if (it != alias_.end()) {
      size_t dot = it->second.find('.');
      // A bare module alias: its member follows a dot at i+2.
      if (dot == std::string::npos) {
        module = it->second;
        if (punct(i + 1, ".") && isIdent(i + 2)) member = i + 2;
      } else if (punct(i + 1, "(")) {
        std::string_view m = std::string_view(it->second).substr(dot + 1);
        if ((it->second.compare(0, dot, "os") == 0 && oneOf(m, kHostMembers)) ||
            (it->second.compare(0, dot, "node-machine-id") == 0 && (m == "machineId" || m == "machineIdSync"))) {
          next = closing(i + 1, 40) + 1;
          return kHostIdentity;
        }
        if (it->second.compare(0, dot, "child_process") == 0 && (m == "execSync" || m == "spawnSync"))
          return commandOutput(i + 1, next);
      }
    }
  }
  // A member of a known module that is no source returns 0 instead of falling through to the
  // process checks.
  if (member != 0) {
    std::string_view m = raw(member);
    if (((module == "os" && oneOf(m, kHostMembers)) ||
         (module == "node-machine-id" && (m == "machineId" || m == "machineIdSync"))) &&
        punct(member + 1, "(")) {
      next = closing(member + 1, 40) + 1;
      return kHostIdentity;
    }
    if (module == "child_process" && (m == "execSync" || m == "spawnSync") && punct(member + 1, "("))
      return commandOutput(member + 1, next);
    return 0;
  }
  if (r == "process" && punct(i + 1, "[")) {
    // process['en' + 'v']: the environment by a computed name.
    std::string name;
    size_t after = 0;
    // constString folds the bracket's constant text; only exactly "env" that is not then indexed
    // counts as the whole environment, since a following lookup reads one variable.
    if (constString(i + 2, name, after) && name == "env" && punct(after, "]") && !punct(after + 1, ".") &&
        !punct(after + 1, "[")) {
      next = after + 1;
      return kEnvironment;
    }
  }
  if (r == "process" && punct(i + 1, ".") && isIdent(i + 2)) {
    std::string_view m = raw(i + 2);
    if (oneOf(m, kIdMembers) && punct(i + 3, "(")) {
      next = closing(i + 3, 40) + 1;
      return kHostIdentity;
    }
    // Properties, not calls: process.platform is runtime detail, a call of that name is not.
    if ((m == "version" || m == "platform" || m == "arch") && !punct(i + 3, "(")) {
      next = i + 3;
      return kRuntime;
    }
    if (m == "env") {
      // process.env.NAME: next skips past NAME, and only names secretName() accepts are labelled.
      if (punct(i + 3, ".") && isIdent(i + 4)) {
        next = i + 5;
        return secretName(raw(i + 4)) ? kSecrets : 0;
      }
      // Only a string literal key is checked; a computed key gives 0 but next still skips the
      // brackets.
      if (punct(i + 3, "[")) {
        next = closing(i + 3, 40) + 1;
        return isStr(i + 4) && secretName(value(i + 4)) ? kSecrets : 0;
      }
      // The whole environment, unless a key is looked up right after.
      next = i + 3;
      return kEnvironment;
    }
  }
  return 0;
}

// A literal or template is classified directly; a plain name uses its constant from consts_, and
// only when that gives nothing does a name already labelled kCredentialPath count.
bool ScriptAnalyzer::credentialAt(size_t k) const {
  std::string_view v;
  if (isStr(k) || (k < t_.size() && t_[k].kind == Tok::kTemplate)) {
    v = value(k);
  } else if (isIdent(k) && !punct(k - 1, ".")) {
    auto c = consts_.find(raw(k));
    if (c != consts_.end()) v = c->second;
    if (v.empty()) {
      auto f = flowNames_.find(raw(k));
      if (f != flowNames_.end() && (f->second & kCredentialPath) != 0) return true;
    }
  }
  if (v.empty()) return false;
  // ClassifyString fills a throwaway FileFacts; only its credential path fact is used here.
  FileFacts probe;
  ClassifyString(v, 0, probe);
  return probe.Has(Fact::kCredPath);
}

// execSync("whoami"): the output of a fixed command that tells who or where
// the host is. A build command's output is no host data.
uint32_t ScriptAnalyzer::commandOutput(size_t open, size_t& next) const {
  // Without a literal command, the output is not labelled and next stays just past the
  // parenthesis.
  next = open + 1;
  if (!isStr(open + 1)) return 0;
  std::string_view cmd = value(open + 1);
  size_t b = cmd.find_first_not_of(" ");
  if (b == std::string_view::npos) return 0;
  // The first word ends at a space, pipe, semicolon or ampersand, so "whoami && id" gives
  // "whoami".
  size_t e = cmd.find_first_of(" |;&", b);
  std::string_view first = cmd.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  for (std::string_view w : {"whoami", "hostname", "id", "pwd", "env", "printenv", "ifconfig", "ipconfig",
                             "uname -a", "cat /etc/passwd", "ls", "gh auth token", "npm whoami", "git config"}) {
    // Entries with spaces, like "uname -a", can only match by the prefix test on the command from
    // its first non-space character.
    if (first == w || cmd.substr(b).starts_with(w)) {
      next = closing(open, 40) + 1;
      return kCommandOutput;
    }
  }
  return 0;
}

// The labels an expression from i holds, up to the end of its statement;
// end is set past it.
uint32_t ScriptAnalyzer::flowExpr(size_t i, size_t limit, size_t& end) const {
  uint32_t held = 0;
  int depth = 0;
  size_t k = i;
  // depth counts brackets opened inside the expression; a close with no open here ends it, which
  // is how an argument stops at its call's ")".
  for (; k < limit && k < t_.size(); ++k) {
    const int b = bracket(k);
    if (b == '(' || b == '[' || b == '{') ++depth;
    if (b == ')' || b == ']' || b == '}') {
      if (--depth < 0) break;
    }
    // A top-level comma or semicolon also ends it, so one call argument or one statement is read
    // at a time.
    if (depth == 0 && (b == ';' || b == ',')) break;
    // A function written here is a value: what its body reads is not.
    if (punct(k, "=>") && punct(k + 1, "{")) {
      // An arrow function's body is skipped whole; what it reads is not held by the value being
      // built.
      k = closingBrace(k + 1, 20000);
      continue;
    }
    if (t_[k].kind != Tok::kIdent) continue;
    if (ident(k, "function")) {
      size_t body = k + 1;
      while (body < limit && body < k + 200 && !punct(body, "{")) ++body;
      k = closingBrace(body, 20000);
      continue;
    }
    size_t next = k + 1;
    // maySource is a prefilter before the fuller flowSourceAt() match.
    if (uint32_t s = maySource(k) ? flowSourceAt(k, next) : 0; s != 0) {
      held |= s;
      // next - 1 so the loop's increment lands on next; a source reaching past the limit is not
      // skipped over.
      if (next > k + 1 && next <= limit) k = next - 1;  // past its brackets, which balance
      continue;
    }
    // Member names and object-literal keys ({ key: ...) are not variables, so a key spelled like a
    // labelled name adds nothing.
    if (punct(k - 1, ".") || (punct(k + 1, ":") && (punct(k - 1, "{") || punct(k - 1, ",")))) continue;
    uint32_t named = namedFlow(k);
    // env.HOME: one variable of an environment held whole is no longer all of it.
    if ((named & kEnvironment) != 0 && (punct(k + 1, ".") || punct(k + 1, "["))) named &= ~kEnvironment;
    held |= named;
  }
  end = k;
  return held;
}

// What the name at i holds: a variable assigned host data, or a call of a
// function that returns it.
uint32_t ScriptAnalyzer::namedFlow(size_t i) const {
  // flowMask_ is a quick prefilter before the map lookup.
  if (!flowMask_.MayHold(raw(i))) return 0;
  auto it = flowNames_.find(raw(i));
  if (it == flowNames_.end()) return 0;
  // Names under three characters count only in files of at most 256 KiB, since larger files reuse
  // short names.
  if (raw(i).size() < 3 && !smallFile_) return 0;
  // A name holding a credential path is not the file's content, so kCredentialPath never leaves
  // this call.
  return it->second & ~kCredentialPath;
}

void ScriptAnalyzer::flowTaint(std::string_view name, uint32_t labels) {
  if (labels == 0 || name.empty()) return;
  auto it = flowNames_.find(name);
  // Labels already held change nothing and leave changed_ alone; for example, a name holding 0b011
  // given 0b001 returns here, which is what lets rounds stop.
  if (it != flowNames_.end() && (it->second | labels) == it->second) return;
  flowMask_.Add(name);
  flowNames_[std::string(name)] |= labels;
  changed_ = true;
}

void ScriptAnalyzer::collectAssignments() {
  // flows() can call this twice, once for remoteCode() and once for sinks(); the flag makes the
  // second call do nothing.
  if (assignmentsCollected_) return;
  assignmentsCollected_ = true;
  // Names bound to credential paths too: const p = path.join(home, ".npmrc").
  for (size_t i = 1; i + 2 < t_.size(); ++i) {
    if (!isIdent(i)) continue;
    // name = value reads from i+2; name += value reads from i+3.
    size_t rhs = punct(i + 1, "=") ? i + 2 : punct(i + 1, "+") && punct(i + 2, "=") ? i + 3 : 0;
    if (rhs == 0) continue;
    if (raw(i).size() < 3 && !smallFile_) continue;
    // Member assignments (obj.key = ...) are kept for propagation but are neither first
    // assignments nor credential paths.
    flowAssignments_.emplace_back(i, rhs);
    if (punct(i - 1, ".")) continue;
    // emplace keeps only the earliest assignment of each name, which flowDestination() reads.
    firstAssignment_.emplace(raw(i), i);
    // Up to 30 tokens or the first semicolon are searched for a literal credential path, so
    // path.join(home, ".npmrc") labels the name.
    for (size_t k = i + 2; k < std::min(t_.size(), i + 30); ++k) {
      if (punct(k, ";")) break;
      if ((isStr(k) || t_[k].kind == Tok::kTemplate) && credentialAt(k)) {
        flowTaint(raw(i), kCredentialPath);
        break;
      }
    }
  }
}

// closing() for a brace, from the matches found once when there are.
size_t ScriptAnalyzer::closingBrace(size_t open, size_t span) const {
  // Before flows() fills braceMatch_, or for a token that is not "{", the bracket scan of
  // closing() is used.
  if (braceMatch_.empty() || open >= t_.size() || bracket(open) != '{') return closing(open, span);
  const size_t limit = std::min(t_.size(), open + span);
  // An unmatched brace holds UINT32_MAX and so clamps to open + span.
  return braceMatch_[open] < limit ? braceMatch_[open] : limit;
}

void ScriptAnalyzer::flows() {
  smallFile_ = src_.size() <= 256 * 1024;
  // Files that never reach host data or secrets have no flow to find.
  bool any = false;
  // SIZE_MAX in a slot means no source of that kind has been seen.
  sourceAt_.fill(SIZE_MAX);
  for (size_t i = 0; i < t_.size(); ++i) {
    size_t next;
    if (t_[i].kind != Tok::kIdent || !maySource(i)) continue;
    uint32_t s = flowSourceAt(i, next);
    if (s == 0) continue;
    // Only labels in kStrong make the file worth following; weaker labels alone never lead to a
    // report.
    any = any || (s & kStrong) != 0;
    for (uint32_t bit = 0; bit < kFlowKinds; ++bit) {
      // Each kind keeps only its first place and description, which reportFlow() cites.
      if ((s & (1u << bit)) == 0 || sourceAt_[bit] != SIZE_MAX) continue;
      sourceAt_[bit] = i;
      std::string w;
      if (ident(i, "require") && isStr(i + 2) && isIdent(i + 5)) {
        w = CanonicalModule(value(i + 2)) + "." + std::string(raw(i + 5));
      } else {
        // Raw tokens up to eight, stopping at "(" or "[", so os . hostname gives "os.hostname".
        for (size_t k = i; k < next && k < i + 8 && !punct(k, "(") && !punct(k, "["); ++k) w += raw(k);
      }
      // Exact compare: the command string describes the source only when it is the sole label.
      if (s == kCommandOutput) {
        for (size_t k = i; k < next; ++k) {
          if (isStr(k)) {
            w = std::string(value(k).substr(0, 40));
            break;
          }
        }
      }
      if (s == kCredentials) {
        for (size_t k = i + 2; k < next; ++k) {
          if (isStr(k) && credentialAt(k)) {
            w = std::string(value(k).substr(0, 60));
            break;
          }
        }
        if (w.empty()) w = "a credential path";
      }
      // process['env'] stops at "[", leaving "process", which is shown as process.env.
      if (w == "process") w = "process.env";
      sourceWhat_[bit] = w;
    }
  }
  // exec("whoami", (err, stdout) => ...): the callback's output parameter.
  for (size_t i = 0; i + 6 < t_.size(); ++i) {
    // exec("cmd", cb): the callback's second parameter receives stdout.
    if (!(ident(i, "exec") || ident(i, "execFile")) || !punct(i + 1, "(") || !isStr(i + 2) || !punct(i + 3, ","))
      continue;
    size_t p = i + 4;
    if (ident(p, "function")) ++p;
    // A named function expression, function name(err, out), has its name skipped.
    if (isIdent(p) && !punct(p + 1, "(")) ++p;  // a named function
    if (!punct(p, "(") || !isIdent(p + 1) || !punct(p + 2, ",") || !isIdent(p + 3)) continue;
    size_t next;
    uint32_t out = commandOutput(i + 1, next);
    // Output of commands not in commandOutput()'s list still carries kRuntime.
    flowTaint(raw(p + 3), out != 0 ? out : kRuntime);
    any = any || out != 0;
    // Slots 4 and 5 are command output and runtime details, in the order of kWhat in reportFlow().
    if (sourceAt_[4] == SIZE_MAX && out != 0) sourceAt_[4] = i, sourceWhat_[4] = std::string(value(i + 2).substr(0, 40));
    if (sourceAt_[5] == SIZE_MAX && out == 0) sourceAt_[5] = i, sourceWhat_[5] = std::string(value(i + 2).substr(0, 40));
  }
  // Senders found earlier as facts; a client built for a literal address also counts below.
  bool sends = out_.Has(Fact::kNetSend) || out_.Has(Fact::kExec);
  // A client of a hosted service made for an address: new Service("https://...").
  for (size_t i = 0; any && !sends && i + 3 < t_.size(); ++i) {
    sends = ident(i, "new") && isIdent(i + 1) && punct(i + 2, "(") && isStr(i + 3) &&
            value(i + 3).find("://") != std::string_view::npos;
  }
  // Runs whether or not host data was found: remoteCode() looks for fetched or received code that
  // is then run.
  if ((out_.Has(Fact::kNetSend) || serves_) && (out_.Has(Fact::kExec) || out_.Has(Fact::kEval))) {
    collectAssignments();
    remoteCode();
  }
  // Nothing read to send, or nothing that sends: no flow to find.
  if (!any || !sends) return;
  collectAssignments();
  // Functions: name -> body, and their parameters.
  struct Fn {
    std::string name;
    size_t params = 0, body = 0, end = 0;
  };
  std::vector<Fn> fns;
  // The closing brace of every opening one, found in one pass.
  std::vector<uint32_t>& match = braceMatch_;
  // One stack pass pairs braces; unmatched ones keep UINT32_MAX and closingBrace() then uses this
  // table.
  match.assign(t_.size(), UINT32_MAX);
  {
    std::vector<uint32_t> open;
    for (size_t k = 0; k < t_.size(); ++k) {
      const int b = bracket(k);
      if (b == '{') open.push_back(static_cast<uint32_t>(k));
      if (b == '}' && !open.empty()) {
        match[open.back()] = static_cast<uint32_t>(k);
        open.pop_back();
      }
    }
  }
  for (size_t i = 0; i < t_.size(); ++i) {
    if (!ident(i, "function") && !punct(i, "=>")) continue;
    Fn f;
    if (ident(i, "function")) {
      size_t p = i + 1;
      // Named by function name(, by name = function, or by name: function.
      if (isIdent(p)) f.name = std::string(raw(p++));
      else if (punct(i - 1, "=") && isIdent(i - 2)) f.name = std::string(raw(i - 2));
      else if (punct(i - 1, ":") && isIdent(i - 2)) f.name = std::string(raw(i - 2));
      if (!punct(p, "(")) continue;
      f.params = p;
      size_t close = closing(p, 200);
      // Only a brace right after the parameters makes a function body here.
      if (!punct(close + 1, "{")) continue;
      f.body = close + 1;
    } else {
      // (a, b) => { ... } bound to a name: const f = async (a) => ...
      if (!punct(i - 1, ")")) continue;
      size_t open = i - 1;
      int depth = 0;
      for (size_t steps = 0; open > 0 && steps < 200; --open, ++steps) {
        if (punct(open, ")")) ++depth;
        if (punct(open, "(") && --depth == 0) break;
      }
      size_t b = open - 1;
      if (ident(b, "async")) --b;
      if (punct(b, "=") && isIdent(b - 1)) f.name = std::string(raw(b - 1));
      f.params = open;
      // An arrow with an expression body is skipped, so its value is not followed as a return.
      if (!punct(i + 1, "{")) continue;
      f.body = i + 1;
    }
    // An unmatched body brace is clamped to 20000 tokens.
    f.end = match[f.body] != UINT32_MAX ? match[f.body] : std::min(t_.size(), f.body + 20000);
    fns.push_back(std::move(f));
  }
  // Where each named function is called, found once.
  std::unordered_map<std::string_view, std::vector<size_t>> callSites;
  {
    std::unordered_map<std::string_view, bool> named;
    for (const Fn& f : fns) {
      // Keys are views into the names in fns, which is not changed after this point.
      if (!f.name.empty()) named.emplace(f.name, true);
    }
    for (size_t c = 1; c + 1 < t_.size() && !named.empty(); ++c) {
      // A call is a non-member name followed by "(", not the name in a function declaration.
      if (!isIdent(c) || !punct(c + 1, "(") || punct(c - 1, ".") || ident(c - 1, "function")) continue;
      auto it = named.find(raw(c));
      if (it != named.end()) callSites[it->first].push_back(c);
    }
  }
  // The few places each round looks at, found once: loops and file reads,
  // collecting calls, returns.
  std::vector<uint32_t> loopsAndReads, collects, returns;
  // All three lists come out in ascending token order, which the lower_bound over returns relies
  // on.
  for (size_t i = 0; i < t_.size(); ++i) {
    if (!isIdent(i)) continue;
    if (i + 6 < t_.size() && punct(i + 1, "(") && (ident(i, "for") || ident(i, "readFile")))
      loopsAndReads.push_back(static_cast<uint32_t>(i));
    if (i >= 2 && i + 2 < t_.size() && punct(i - 1, ".") && isIdent(i - 2) && punct(i + 1, "(") &&
        (ident(i, "push") || ident(i, "append") || ident(i, "set") || ident(i, "concat")))
      collects.push_back(static_cast<uint32_t>(i));
    if (ident(i, "return")) returns.push_back(static_cast<uint32_t>(i));
  }
  // Propagate to a fixed point: assignments, returns, arguments to parameters.
  for (int round = 0; round < 4; ++round) {
    changed_ = false;
    for (const auto& [i, rhs] : flowAssignments_) {
      size_t end;
      uint32_t held = flowExpr(rhs, rhs + kMaxFlowSpan, end);
      if (held == 0) continue;
      // obj.key = data taints obj.
      size_t b = i;
      while (b >= 2 && punct(b - 1, ".") && isIdent(b - 2)) b -= 2;
      flowTaint(raw(b), held);
    }
    for (size_t i : loopsAndReads) {
      // for (const x of list): x holds what list holds.
      if (ident(i, "for")) {
        size_t v = i + 2;
        if (ident(v, "const") || ident(v, "let") || ident(v, "var")) ++v;
        // for (const x of list) and for (x in list): x takes list's labels.
        if (isIdent(v) && (ident(v + 1, "of") || ident(v + 1, "in")) && isIdent(v + 2)) {
          auto it = flowNames_.find(raw(v + 2));
          if (it != flowNames_.end()) flowTaint(raw(v), it->second);
        }
      }
      // fs.readFile(credential, (err, data) => ...): data is the file.
      if (ident(i, "readFile")) {
        size_t close = closing(i + 1, 200);
        bool cred = false;
        // Only a call with a credential path among its arguments labels its callback's data.
        for (size_t k = i + 2; k < close && !cred; ++k) cred = credentialAt(k);
        if (!cred) continue;
        for (size_t k = i + 2; k < close; ++k) {
          // The callback must start right after a comma, and its second parameter is the file's
          // content.
          if (!punct(k - 1, ",")) continue;
          size_t p = k;
          if (ident(p, "async")) ++p;
          if (ident(p, "function")) ++p;
          if (isIdent(p) && punct(p + 1, "(")) ++p;
          if (punct(p, "(") && isIdent(p + 1) && punct(p + 2, ",") && isIdent(p + 3)) {
            flowTaint(raw(p + 3), kCredentials);
            // Slot 3 is credential files in kWhat's order.
            if (sourceAt_[3] == SIZE_MAX) sourceAt_[3] = i, sourceWhat_[3] = "read with fs.readFile";
            break;
          }
        }
      }
    }
    for (size_t i : collects) {
      // list.push(data), Object.assign(target, data), target.append(k, data)
      size_t end;
      // Reads the expression starting at the first argument, up to the call's closing parenthesis
      // within 400 tokens; the receiver at i-2 takes its labels.
      uint32_t held = flowExpr(i + 2, closing(i + 1, 400), end);
      if (held) flowTaint(raw(i - 2), held);
    }
    for (const Fn& f : fns) {
      if (f.name.empty()) continue;
      uint32_t returned = 0;
      // Returns in the body, found from the sorted list; the function's name then holds what they
      // return, so a call of it does too.
      for (auto r = std::lower_bound(returns.begin(), returns.end(), f.body); r != returns.end() && *r < f.end;
           ++r) {
        size_t end;
        returned |= flowExpr(*r + 1, f.end, end);
      }
      if (returned) flowTaint(f.name, returned);
      // Arguments passed to the function reach its parameters.
      std::vector<std::string_view> params;
      size_t pclose = closing(f.params, 200);
      for (size_t k = f.params + 1; k < pclose; ++k) {
        // Parameters are names followed by a comma, ")" or "=" for a default.
        if (isIdent(k) && (punct(k + 1, ",") || punct(k + 1, ")") || punct(k + 1, "="))) params.push_back(raw(k));
      }
      if (params.empty()) continue;
      auto sites = callSites.find(f.name);
      if (sites == callSites.end()) continue;
      for (size_t c : sites->second) {
        size_t close = closing(c + 1, 400);
        size_t arg = c + 2;
        // Arguments match parameters by position: in f(a, secret) with (x, y), the first read
        // stops at the comma, the next starts after it, so y takes secret's labels.
        for (size_t n = 0; n < params.size() && arg < close; ++n) {
          size_t end;
          uint32_t held = flowExpr(arg, close, end);
          if (held) flowTaint(params[n], held);
          arg = end + 1;
        }
      }
    }
    // A round that added no label ends the propagation early.
    if (!changed_) break;
  }
  sinks();
}

void ScriptAnalyzer::reportFlow(size_t at, size_t from, size_t to, uint32_t held, const std::string& how,
                                const std::string& known) {
  // Nothing is reported unless a strong label reaches the sink.
  if ((held & kStrong) == 0) return;
  std::string what;
  uint32_t first = 0;
  bool haveFirst = false;
  for (uint32_t bit = 0; bit < kFlowKinds; ++bit) {
    if ((held & (1u << bit)) == 0 || sourceAt_[bit] == SIZE_MAX) continue;
    // The earliest strong source found gives the place of the kFlow fact.
    if (((1u << bit) & kStrong) != 0 && (!haveFirst || sourceAt_[bit] < sourceAt_[first]))
      first = bit, haveFirst = true;
    static constexpr std::array<std::string_view, kFlowKinds> kWhat = {
        "host information", "the environment", "secret environment variables", "credential files",
        "command output", "runtime details"};
    // For example: host information (os.hostname), the environment (process.env).
    what += (what.empty() ? "" : ", ") + std::string(kWhat[bit]) + " (" + sourceWhat_[bit] + ")";
  }
  if (!haveFirst) return;
  std::string dest = flowDestination(from, to);
  // known is the host a caller already tied to the call, used only when the arguments name none.
  if (dest.empty()) dest = known;
  // Name-based flows hold in hand-written files; in a bundle, names are reused.
  std::string detail = what + '\x1f' + dest + '\x1f' + how + (src_.size() <= 64 * 1024 ? "\x1fsmall" : "");
  add(Fact::kFlow, sourceAt_[first], detail);
  add(Fact::kFlowSink, at, detail);
}

// The host a sending call's arguments name: a URL, a hostname option, or a
// name bound to either.
std::string ScriptAnalyzer::flowDestination(size_t from, size_t to) const {
  auto hostIn = [&](std::string_view v) -> std::string {
    size_t s = v.find("://");
    if (s == std::string_view::npos) return "";
    size_t h = s + 3;
    size_t e = h;
    while (e < v.size() && (std::isalnum(static_cast<unsigned char>(v[e])) || v[e] == '.' || v[e] == '-')) ++e;
    return std::string(v.substr(h, e - h));
  };
  // Pass 0 reads literals only and pass 1 names too, so a literal anywhere in the range wins over
  // a name.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = from; k < to && k < t_.size(); ++k) {
      if (isStr(k) || t_[k].kind == Tok::kTemplate) {
        std::string h = hostIn(value(k));
        if (!h.empty()) return h;
        // A host or hostname option counts only when its literal contains a dot.
        if ((punct(k - 1, ":") && (ident(k - 2, "hostname") || ident(k - 2, "host"))) && value(k).find('.') != std::string_view::npos)
          return std::string(value(k));
      }
      if (pass == 1 && isIdent(k) && !punct(k - 1, ".")) {
        auto c = consts_.find(raw(k));
        if (c != consts_.end()) {
          std::string h = hostIn(c->second);
          if (!h.empty()) return h;
          if (punct(k - 1, ":") && (ident(k - 2, "hostname") || ident(k - 2, "host"))) return c->second;
        }
        auto a = firstAssignment_.find(raw(k));
        // A name's first assignment outside the call is read only one statement deep, through the
        // shallow search that does not follow names again.
        if (a != firstAssignment_.end() && a->second + 2 < to + 1 && (a->second < from || a->second > to)) {
          std::string h = flowDestinationShallow(a->second + 2, closingStatement(a->second + 2));
          if (!h.empty()) return h;
        }
      }
    }
  }
  return "";
}

// Literals only: the first URL host, or a host option with a dot, in the range.
std::string ScriptAnalyzer::flowDestinationShallow(size_t from, size_t to) const {
  for (size_t k = from; k < to && k < t_.size(); ++k) {
    if (!isStr(k) && t_[k].kind != Tok::kTemplate) continue;
    std::string_view v = value(k);
    size_t s = v.find("://");
    if (s != std::string_view::npos) {
      size_t h = s + 3, e = h;
      while (e < v.size() && (std::isalnum(static_cast<unsigned char>(v[e])) || v[e] == '.' || v[e] == '-')) ++e;
      if (e > h) return std::string(v.substr(h, e - h));
    }
    if (punct(k - 1, ":") && (ident(k - 2, "hostname") || ident(k - 2, "host")) && v.find('.') != std::string_view::npos)
      return std::string(v);
  }
  return "";
}

// Stops as flowExpr() does, at an unmatched close or a top-level comma or semicolon, and returns
// that token's index, or the limit 400 tokens on.
size_t ScriptAnalyzer::closingStatement(size_t i) const {
  int depth = 0;
  size_t limit = std::min(t_.size(), i + 400);
  for (size_t k = i; k < limit; ++k) {
    const int b = bracket(k);
    if (b == '(' || b == '[' || b == '{') ++depth;
    if ((b == ')' || b == ']' || b == '}') && --depth < 0) return k;
    if (depth == 0 && (b == ';' || b == ',')) return k;
  }
  return limit;
}

// exec("curl ... " + data): a network tool run with host data in its command.
void ScriptAnalyzer::execSink(size_t at, size_t open) {
  if (!punct(open, "(")) return;
  size_t close = closing(open, 400);
  bool net = false;
  std::string tool;
  for (size_t k = open + 1; k < close && !net; ++k) {
    if (!isStr(k) && t_[k].kind != Tok::kTemplate) continue;
    std::string_view v = value(k);
    for (std::string_view c : kNetCommands) {
      size_t p = v.find(c);
      // "curl -d" matches at 0 followed by a space; "/usr/bin/curl x" matches after the slash.
      if (p != std::string_view::npos && (p == 0 || v[p - 1] == ' ' || v[p - 1] == '/') &&
          (p + c.size() == v.size() || v[p + c.size()] == ' ')) {
        net = true;
        tool = std::string(c);
        break;
      }
    }
  }
  if (!net) return;
  size_t end;
  uint32_t held = 0;
  // Every argument is read in turn until one does not end at a comma.
  for (size_t arg = open + 1; arg < close; arg = end + 1) {
    held |= flowExpr(arg, close, end);
    if (!punct(end, ",")) break;
  }
  reportFlow(at, open, close, held, tool);
}

// A request made at i (https.get(, fetch(, axios.post(): how, and where its
// arguments open; empty when none.
std::string ScriptAnalyzer::netCallAt(size_t i, size_t& open) const {
  // The same recognition sinks() uses, returning the call's description and where its arguments
  // open, for remoteCode().
  if (!isIdent(i) || punct(i - 1, ".")) return "";
  std::string_view r = raw(i);
  std::string module;
  size_t member = 0;
  if (aliasMask_.MayHold(r)) {
    auto it = alias_.find(r);
    if (it == alias_.end()) return "";
    size_t dot = it->second.find('.');
    if (dot == std::string::npos) {
      module = it->second;
      if (punct(i + 1, ".") && isIdent(i + 2) && punct(i + 3, "(")) member = i + 2;
      // A client module called directly, axios(...), is described by the module's name.
      if (oneOf(std::string_view(module), kClientModules) && punct(i + 1, "(")) return open = i + 1, module;
    } else if (punct(i + 1, "(")) {
      std::string_view m = std::string_view(it->second).substr(dot + 1);
      std::string_view mod = std::string_view(it->second).substr(0, dot);
      if ((oneOf(mod, kNetModules) && oneOf(m, kNetMembers)) || oneOf(mod, kClientModules))
        return open = i + 1, it->second;
    }
  } else if (r == "require" && punct(i + 1, "(") && isStr(i + 2) && punct(i + 3, ")") && punct(i + 4, ".") &&
             isIdent(i + 5) && punct(i + 6, "(")) {
    module = CanonicalModule(value(i + 2));
    member = i + 5;
  } else if (r == "fetch" && punct(i + 1, "(")) {
    return open = i + 1, "fetch";
  }
  if (member == 0) return "";
  std::string_view m = raw(member);
  if ((oneOf(std::string_view(module), kNetModules) && oneOf(m, kNetMembers)) ||
      oneOf(std::string_view(module), kClientModules))
    return open = member + 1, module + "." + std::string(m);
  return "";
}

// The first parameter of a callback starting at k: function (a), (a) =>, a =>.
std::string_view ScriptAnalyzer::callbackParam(size_t k) const {
  // Skips async, function and a function's own name; for (a, b) => it returns a, and an empty view
  // when no callback starts here.
  if (ident(k, "async")) ++k;
  if (ident(k, "function")) {
    ++k;
    if (isIdent(k)) ++k;
  }
  if (punct(k, "(") && isIdent(k + 1)) return raw(k + 1);
  if (isIdent(k) && punct(k + 1, "=>")) return raw(k);
  return {};
}

// What a request brings back, or a connection it serves or keeps open
// delivers, followed into calls that run it.
void ScriptAnalyzer::remoteCode() {
  // how names the request whose result is downloaded; received names the server or channel whose
  // data arrives.
  std::string how, received;
  // Where code handed what a connection delivers runs: a server's
  // callback, a channel's event handler. Names reused elsewhere in a
  // bundle do not count.
  std::vector<std::pair<size_t, size_t>> handlers;
  // The callbacks among a call's arguments; with topOnly, not those
  // written inside them.
  auto taintCallbacks = [&](size_t open, size_t close, uint32_t label, bool topOnly = false) {
    int depth = 0;
    for (size_t k = open + 1; k < close; ++k) {
      // Depth is counted from the token before k and excludes the call's own "(", so with topOnly
      // only callbacks passed directly to this call are labelled.
      const int b = bracket(k - 1);
      if (k - 1 > open && (b == '(' || b == '[' || b == '{')) ++depth;
      if (b == ')' || b == ']' || b == '}') --depth;
      if (topOnly && depth != 0) continue;
      if (!punct(k - 1, ",") && !punct(k - 1, "(")) continue;
      std::string_view p = callbackParam(k);
      if (!p.empty()) flowTaint(p, label);
    }
  };
  for (size_t i = 0; i + 1 < t_.size(); ++i) {
    // http.createServer((req, res) => ...), net.createServer((socket) => ...):
    // what clients send.
    if (ident(i, "createServer") && punct(i - 1, ".") && punct(i + 1, "(") && isIdent(i - 2)) {
      auto it = alias_.find(raw(i - 2));
      std::string module = it != alias_.end() ? it->second : "";
      if (ident(i - 2, "http") || ident(i - 2, "https") || ident(i - 2, "net") || oneOf(std::string_view(module), kNetModules)) {
        // The handler's first parameter, a request or socket, holds what clients send; its
        // argument range within 20000 tokens is a handler region.
        taintCallbacks(i + 1, closing(i + 1, 4000), kReceived, true);
        handlers.emplace_back(i + 1, closing(i + 1, 20000));
        received = (module.empty() ? std::string(raw(i - 2)) : module) + ".createServer";
      }
      continue;
    }
    size_t open = 0;
    std::string made = netCallAt(i, open);
    if (made.empty()) continue;
    // A socket.io connection is a channel the server sends events down.
    const uint32_t label = made.starts_with("socket-io-client") ? kReceived : kRemote;
    size_t close = closing(open, 4000);
    taintCallbacks(open, close, label);
    (label == kReceived ? received : how) = made;
    // fetch(u).then((r) => ...), and the name awaited: const r = await fetch(u).
    if (punct(close + 1, ".") && ident(close + 2, "then") && punct(close + 3, "(")) {
      std::string_view p = callbackParam(close + 4);
      if (!p.empty()) flowTaint(p, label);
    }
    // const r = await fetch(u): r holds the result.
    if (ident(i - 1, "await") && punct(i - 2, "=") && isIdent(i - 3)) flowTaint(raw(i - 3), label);
    // const res = request("GET", u), const socket = io(server).
    if (punct(i - 1, "=") && isIdent(i - 2) && !punct(i - 3, ".")) flowTaint(raw(i - 2), label);
  }
  // Without any request or server there is nothing to follow.
  if (how.empty() && received.empty()) return;
  constexpr uint32_t kArrived = kRemote | kReceived;
  for (int round = 0; round < 3; ++round) {
    changed_ = false;
    for (size_t i = 2; i + 4 < t_.size(); ++i) {
      // res.on('data', (chunk) => ...), r.then((body) => ...), r.json().then(...),
      // socket.on('run', (command) => ...) on a channel.
      if (!punct(i - 1, ".") || !punct(i + 1, "(")) continue;
      size_t base = i - 2;
      while (base >= 2 && punct(base - 1, ".")) base -= 2;
      if (!isIdent(base)) continue;
      const uint32_t held = namedFlow(base) & kArrived;
      if (held == 0) continue;
      size_t cb = 0;
      // Downloaded data flows only through "data" events; on a received channel every event's
      // handler counts.
      if ((ident(i, "on") || ident(i, "once")) && isStr(i + 2) && punct(i + 3, ",") &&
          (value(i + 2) == "data" || (held & kReceived) != 0))
        cb = i + 4;
      if (ident(i, "then")) cb = i + 2;
      if (cb == 0) continue;
      std::string_view p = callbackParam(cb);
      if (!p.empty()) flowTaint(p, held);
      // A channel's event handler is a handler region as a server's callback is.
      if ((held & kReceived) != 0 && !p.empty()) handlers.emplace_back(i + 1, closing(i + 1, 20000));
    }
    for (const auto& [i, rhs] : flowAssignments_) {
      size_t end;
      // Only downloaded and received labels spread in these rounds.
      uint32_t held = flowExpr(rhs, rhs + kMaxFlowSpan, end) & kArrived;
      if (held == 0) continue;
      size_t b = i;
      while (b >= 2 && punct(b - 1, ".") && isIdent(b - 2)) b -= 2;
      flowTaint(raw(b), held);
    }
    for (size_t i = 2; i + 2 < t_.size(); ++i) {
      if (punct(i - 1, ".") && isIdent(i - 2) && punct(i + 1, "(") && (ident(i, "push") || ident(i, "concat"))) {
        size_t end;
        if (uint32_t held = flowExpr(i + 2, closing(i + 1, 400), end) & kArrived) flowTaint(raw(i - 2), held);
      }
    }
    // fs.writeFileSync(file, body): the file now holds what came back.
    for (size_t i = 2; i + 2 < t_.size(); ++i) {
      if (!(ident(i, "writeFileSync") || ident(i, "writeFile")) || !punct(i + 1, "(")) continue;
      size_t close = closing(i + 1, 400);
      size_t end;
      // The first argument is read only to find where the data argument starts.
      flowExpr(i + 2, close, end);
      if (!punct(end, ",")) continue;
      size_t dataEnd;
      // Only downloaded data marks the file; received data does not.
      if ((flowExpr(end + 1, close, dataEnd) & kRemote) == 0) continue;
      for (size_t k = i + 2; k < end; ++k) {
        // Plain names in the path expression take kRemoteFile, so writeFileSync(out, body) labels
        // out.
        if (isIdent(k) && !punct(k - 1, ".") && !punct(k + 1, "(") && !punct(k + 1, ".")) flowTaint(raw(k), kRemoteFile);
      }
    }
    if (!changed_) break;
  }
  // Calls that run code or commands, given what came back.
  for (size_t i = 0; i + 1 < t_.size(); ++i) {
    if (!isIdent(i) || !punct(i + 1, "(")) continue;
    std::string_view r = raw(i);
    std::string runner;
    if (r == "eval" || r == "Function" || r == "runInThisContext" || r == "runInNewContext") {
      runner = std::string(r);
    } else if (oneOf(r, kRunMembers)) {
      auto it = alias_.find(r);
      bool bound = it != alias_.end() && it->second.starts_with("child_process");
      // A member call on a name that alias_ maps to child_process.
      bool member = punct(i - 1, ".") && isIdent(i - 2) && alias_.count(raw(i - 2)) != 0 &&
                    alias_.find(raw(i - 2))->second == "child_process";
      // A bare exec with no alias at all also counts as a runner.
      if (bound || member || (!punct(i - 1, ".") && it == alias_.end())) runner = std::string(r);
    }
    if (runner.empty()) continue;
    size_t close = closing(i + 1, 400);
    size_t end;
    uint32_t held = 0;
    for (size_t arg = i + 2; arg < close; arg = end + 1) {
      held |= flowExpr(arg, close, end);
      if (!punct(end, ",")) break;
    }
    const bool handled = std::any_of(handlers.begin(), handlers.end(),
                                     [i](const std::pair<size_t, size_t>& h) { return i > h.first && i < h.second; });
    if ((held & kReceived) != 0 && handled) {
      add(Fact::kRemoteCommand, i, "runs commands it receives over the network (" + received + ") with " + runner);
      // One finding is enough: the first runner found with such data ends the search.
      return;
    }
    if ((held & kRemote) != 0) {
      add(Fact::kRemoteRun, i, "runs what it downloads (" + how + ") with " + runner);
      return;
    }
    // exec("node " + file) of a file written with what came back: a
    // script fetched and run. A binary fetched and asked its version is not.
    if ((held & kRemoteFile) != 0 && isStr(i + 2)) {
      std::string_view cmd = value(i + 2);
      std::string_view first = cmd.substr(0, cmd.find(' '));
      for (std::string_view interp : {"node", "sh", "bash", "python", "python3", "perl", "powershell", "cmd"}) {
        if (first == interp && cmd.size() > first.size()) {
          add(Fact::kRemoteRun, i, "downloads a script and runs it (" + how + ") with " + std::string(interp));
          return;
        }
      }
    }
  }
}

// Calls that send data away, with what their arguments hold.
void ScriptAnalyzer::sinks() {
  struct Request {
    std::string_view name;
    std::string how;
    std::string to;
  };
  // Filled in token order, so a write counts only after its request's assignment in the file.
  std::vector<Request> requests;  // names bound to requests made here
  // Clients of a hosted service made for an address written here:
  // db = new Service("https://x.example.net/"), and what is derived from
  // them (ref = db.child("a")). Writing to one sends to that host.
  std::unordered_map<std::string_view, std::pair<std::string, std::string>> clients;  // name -> how, host
  for (size_t i = 2; i + 3 < t_.size(); ++i) {
    if (!punct(i - 1, "=") || !isIdent(i - 2) || punct(i - 3, ".")) continue;
    if (ident(i, "new") && isIdent(i + 1) && punct(i + 2, "(") && isStr(i + 3)) {
      std::string_view v = value(i + 3);
      size_t s = v.find("://");
      // Only addresses beginning with http or ws make a client.
      if (s == std::string_view::npos || !(v.starts_with("http") || v.starts_with("ws"))) continue;
      size_t e = s + 3;
      while (e < v.size() && (std::isalnum(static_cast<unsigned char>(v[e])) || v[e] == '.' || v[e] == '-')) ++e;
      clients[raw(i - 2)] = {std::string(raw(i + 1)) + " client", std::string(v.substr(s + 3, e - s - 3))};
    } else if (isIdent(i) && punct(i + 1, ".") && clients.count(raw(i)) != 0) {
      // ref = db.child(...) copies db's entry, so writes through ref go to db's host.
      clients[raw(i - 2)] = clients[raw(i)];
    }
  }
  constexpr std::array<std::string_view, 8> kClientWrites = {"push", "set", "insert", "add", "update", "send", "create", "upsert"};
  for (size_t i = 0; i + 1 < t_.size(); ++i) {
    if (!isIdent(i)) continue;
    std::string how;
    std::string dest;
    size_t open = 0;
    std::string_view r = raw(i);
    bool dotted = punct(i - 1, ".");
    if (!dotted) {
      std::string module;
      size_t member = 0;
      if (aliasMask_.MayHold(r)) {
        auto it = alias_.find(r);
        if (it != alias_.end()) {
          size_t dot = it->second.find('.');
          if (dot == std::string::npos) {
            module = it->second;
            if (punct(i + 1, ".") && isIdent(i + 2) && punct(i + 3, "(")) member = i + 2;
            // A client module called directly, got(...), sends.
            if (oneOf(std::string_view(module), kClientModules) && punct(i + 1, "(")) how = module, open = i + 1;
          } else if (punct(i + 1, "(")) {
            std::string m = it->second.substr(dot + 1);
            std::string mod = it->second.substr(0, dot);
            if ((oneOf(std::string_view(mod), kNetModules) && oneOf(std::string_view(m), kNetMembers)) ||
                oneOf(std::string_view(mod), kClientModules))
              how = it->second, open = i + 1;
            // A child_process member bound by an alias is checked as a command sink too, then as a
            // request.
            if (mod == "child_process") execSink(i, i + 1);
          }
        }
      } else if (r == "require" && punct(i + 1, "(") && isStr(i + 2) && punct(i + 3, ")") && punct(i + 4, ".") &&
                 isIdent(i + 5) && punct(i + 6, "(")) {
        module = CanonicalModule(value(i + 2));
        member = i + 5;
      }
      if (member != 0) {
        std::string_view m = raw(member);
        if ((oneOf(std::string_view(module), kNetModules) && oneOf(m, kNetMembers)) ||
            oneOf(std::string_view(module), kClientModules))
          how = module + "." + std::string(m), open = member + 1;
        if (module == "child_process") execSink(member, member + 1);
      }
      if (how.empty() && (r == "fetch" || r == "sendBeacon") && punct(i + 1, "(")) how = std::string(r), open = i + 1;
      // new WebSocket(...) counts only when preceded by new.
      if (how.empty() && r == "WebSocket" && ident(i - 1, "new") && punct(i + 1, "(")) how = "WebSocket", open = i + 1;
    } else if (oneOf(r, kPayloadMembers) && punct(i + 1, "(") && isIdent(i - 2) && !punct(i - 3, ".")) {
      // req.write(data) on a request made in this file.
      std::string_view base = raw(i - 2);
      // A payload call on a name bound to a request made earlier inherits its description and
      // destination.
      for (const Request& q : requests) {
        if (q.name == base) {
          how = q.how;
          dest = q.to;
          open = i + 1;
          break;
        }
      }
      if (how.empty() && base == "navigator" && r == "sendBeacon") how = "sendBeacon", open = i + 1;
    }
    // A write method on a client made for a literal address sends to that client's host.
    if (how.empty() && dotted && oneOf(r, kClientWrites) && punct(i + 1, "(") && isIdent(i - 2) && !punct(i - 3, ".")) {
      auto c = clients.find(raw(i - 2));
      if (c != clients.end()) how = c->second.first, dest = c->second.second, open = i + 1;
    }
    if (how.empty()) continue;
    size_t close = closing(open, 2000);
    size_t end;
    // The first argument is read apart from the rest, since it may be the address rather than
    // data.
    uint32_t first = flowExpr(open + 1, close, end);
    uint32_t rest = 0;
    for (size_t e = end; punct(e, ",") && e < close;) rest |= flowExpr(e + 1, close, e);
    // A credential file counts only when its content goes out, not when
    // the address asked was read from it (a registry's URL in .npmrc).
    // https.request(options).end(data): the chained write sends too.
    if (punct(close + 1, ".") && isIdent(close + 2) && oneOf(raw(close + 2), kPayloadMembers) && punct(close + 3, "(")) {
      size_t e;
      rest |= flowExpr(close + 4, closing(close + 3, 2000), e);
    }
    // For a request call a credential label in the first argument is dropped; labels in later
    // arguments and chained writes stay.
    uint32_t held = rest | (first & ~kCredentials);
    // On a dotted payload call the first argument is data too, so its credentials count.
    if (dotted) held |= first;  // req.write(data): every argument is payload
    // NAME = https.request(...): its write and end calls send too.
    size_t b = i;
    while (b >= 2 && punct(b - 1, ".") && isIdent(b - 2)) b -= 2;
    // NAME = https.request(...) is recorded with the host its arguments name, for its later write
    // and end calls.
    if (!dotted && b >= 2 && punct(b - 1, "=") && isIdent(b - 2))
      requests.push_back({raw(b - 2), how, flowDestination(open, close)});
    reportFlow(i, open, close, held, how, dest);
  }
}

}  // namespace quenlatch::precise::detail
