#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "precise/facts.h"
#include "precise/lexer.h"

// Internals of AnalyzeScript, shared by its translation units.
namespace quenlatch::precise::detail {

// The lengths and first bytes of a set of names: two bit tests rule out
// nearly every other identifier before it is hashed and looked up.
class NameMask {
 public:
  void Add(std::string_view name) {
    lengths_ |= lengthBit(name.size());
    if (!name.empty()) firsts_[byte(name) >> 6] |= uint64_t{1} << (byte(name) & 63);
  }
  bool MayHold(std::string_view name) const {
    if ((lengths_ & lengthBit(name.size())) == 0) return false;
    return name.empty() || ((firsts_[byte(name) >> 6] >> (byte(name) & 63)) & 1) != 0;
  }

 private:
  static unsigned byte(std::string_view name) { return static_cast<unsigned char>(name[0]); }
  static uint64_t lengthBit(size_t n) { return uint64_t{1} << std::min<size_t>(n, 63); }

  uint64_t lengths_ = 0;
  uint64_t firsts_[4] = {};
};

inline constexpr size_t kMaxSpan = 4000;  // tokens a bracket or statement may span

class ScriptAnalyzer {
 public:
  explicit ScriptAnalyzer(const TokenList& list) : src_(list.source), list_(list), t_(list.tokens) {}
  FileFacts Run();

 private:
  // Token tests.
  // The analysis asks these millions of times per bundle: inline, and
  // rejecting on length and first byte before comparing the rest.
  [[gnu::always_inline]] bool is(size_t i, Tok kind, std::string_view s) const {
    if (i >= t_.size()) return false;
    const Token& t = t_[i];
    if (t.kind != kind || t.length != s.size() || t.first != s[0]) return false;
    return s.size() == 1 || std::memcmp(src_.data() + t.offset + 1, s.data() + 1, s.size() - 1) == 0;
  }
  // The byte of a one-character punctuator, or -1.
  [[gnu::always_inline]] int bracket(size_t i) const {
    return i < t_.size() && t_[i].kind == Tok::kPunct && t_[i].length == 1
               ? static_cast<unsigned char>(t_[i].first)
               : -1;
  }
  [[gnu::always_inline]] bool punct(size_t i, std::string_view s) const { return is(i, Tok::kPunct, s); }
  [[gnu::always_inline]] bool ident(size_t i, std::string_view s) const { return is(i, Tok::kIdent, s); }
  bool isStr(size_t i) const;
  [[gnu::always_inline]] bool isIdent(size_t i) const { return i < t_.size() && t_[i].kind == Tok::kIdent; }
  [[gnu::always_inline]] std::string_view raw(size_t i) const { return list_.Raw(t_[i]); }
  [[gnu::always_inline]] std::string_view value(size_t i) const { return list_.Value(t_[i]); }
  // The matching bracket, or where the search gave up: the end, or open +
  // span.
  size_t closing(size_t open, size_t span = kMaxSpan) const;
  // A constant string expression at i ("a" + 'b' + NAME); sets next.
  bool constString(size_t i, std::string& value, size_t& next) const;

  // Pass 1: what names stand for.
  void bindings();
  void bindRequire(size_t i, std::string_view specifier);
  void bindImport(size_t i);
  void noteConst(size_t i);
  void noteDecoderFunction(size_t i);
  bool rangeHasDecoder(size_t from, size_t to) const;
  bool isDecoderAt(size_t j) const;
  bool decodingBody(size_t from, size_t to) const;
  bool startsDecoded(size_t i) const;

  // Pass 2: facts.
  void taint();
  void scan();
  void member(size_t at, const std::string& module, const std::string& name, bool computed, size_t callAt);
  void moduleAccess(size_t i);
  void reflective(size_t i);
  void calls(size_t i);
  void evalCall(size_t at, size_t open);
  void execCall(size_t at, size_t open, const std::string& what);
  void loadTimeStart(size_t at, size_t open, size_t close);
  bool runsWhenLoaded(size_t at) const;
  bool paramsBefore(size_t k) const;
  void envAccess(size_t i);
  void fingerprints(size_t i);
  void globalByCall(size_t i);
  void charCodes(size_t i);
  void encodedLiteral(size_t i);
  void hostContext(size_t i);
  void hiddenCode(size_t i);
  void browserHook(size_t i);
  bool lookedUpName(size_t i) const;
  void escapedText(size_t i);
  void escapedIdent(size_t i);
  void alphabetText(size_t i);
  void pageSecrets(size_t i);
  void sessionStore(size_t i);
  bool fixedProgram(size_t k) const;
  bool namesShell(size_t k) const;

  void add(Fact f, size_t tokenIndex, std::string detail);

  // Data flow (script_flow.cpp): what host data or secrets reach a call
  // that sends. Labels are bits.
  static constexpr uint32_t kHostIdentity = 1, kEnvironment = 2, kSecrets = 4, kCredentials = 8,
                            kCommandOutput = 16;
  // The runtime's version and platform, and what other commands print: told
  // along with host data, no flow by themselves (every binary's URL names a
  // platform).
  static constexpr uint32_t kRuntime = 32;
  static constexpr uint32_t kRemote = 64;  // what a request brought back: never a flow of its own
  static constexpr uint32_t kReceived = 128;  // what a connection it serves or keeps open delivers
  static constexpr uint32_t kRemoteFile = 256;  // a file written with what a request brought back
  static constexpr uint32_t kStrong = kHostIdentity | kEnvironment | kSecrets | kCredentials | kCommandOutput;
  static constexpr uint32_t kCredentialPath = 1u << 31;  // a name holding a credential file's path
  static constexpr uint32_t kFlowKinds = 6;
  void flows();
  void sinks();
  uint32_t flowSourceAt(size_t i, size_t& next) const;
  // Whether flowSourceAt(i) may find anything: the name is readFile,
  // readFileSync, require, process or a bound one. Most identifiers are not.
  bool maySource(size_t i) const {
    return t_[i].first == 'r' || t_[i].first == 'p' || aliasMask_.MayHold(raw(i));
  }
  bool credentialAt(size_t k) const;
  uint32_t commandOutput(size_t open, size_t& next) const;
  uint32_t flowExpr(size_t i, size_t limit, size_t& end) const;
  uint32_t namedFlow(size_t i) const;
  void flowTaint(std::string_view name, uint32_t labels);
  void reportFlow(size_t at, size_t from, size_t to, uint32_t held, const std::string& how,
                  const std::string& known = "");
  std::string flowDestination(size_t from, size_t to) const;
  std::string flowDestinationShallow(size_t from, size_t to) const;
  size_t closingStatement(size_t i) const;
  size_t closingBrace(size_t open, size_t span) const;
  void execSink(size_t at, size_t open);
  void collectAssignments();
  std::string netCallAt(size_t i, size_t& open) const;
  std::string_view callbackParam(size_t k) const;
  void remoteCode();

  std::string_view src_;
  const TokenList& list_;
  const TokenArray& t_;
  FileFacts out_;
  // Looked up for nearly every identifier: hashed, by view.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  Names alias_;                                  // name -> "module" or "module.member"
  Names consts_;                                 // name -> string value
  std::set<std::string, std::less<>> decoders_;  // functions that decode
  NameMask aliasMask_, decoderMask_, taintMask_;
  void setAlias(const std::string& name, std::string target) {
    aliasMask_.Add(name);
    alias_[name] = std::move(target);
  }
  // Identifiers named in an assignment (NAME = ...), of three bytes or more.
  std::vector<size_t> assignments_;
  // Names holding decoded or read data, with where they were assigned.
  std::map<std::string, std::vector<uint32_t>, std::less<>> tainted_;
  bool taintedAt(size_t i) const;                // the name at i holds such data there
  std::set<std::string, std::less<>> hexNames_;  // _0x... identifiers

  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> flowNames_;  // name -> labels held
  std::unordered_map<std::string_view, size_t> firstAssignment_;
  std::vector<std::pair<size_t, size_t>> flowAssignments_;  // the name assigned, where its value starts
  std::vector<uint32_t> braceMatch_;  // the closing brace of each opening one, once flows need it
  NameMask flowMask_;
  bool smallFile_ = false;
  bool assignmentsCollected_ = false;
  bool changed_ = false;
  std::array<size_t, kFlowKinds> sourceAt_{};  // the first token reading each label
  std::array<std::string, kFlowKinds> sourceWhat_;
  size_t shellStarted_ = SIZE_MAX;  // where a shell program is started
  bool pipesStdio_ = false;         // a process's stdin or stdout is piped
  bool serves_ = false;             // accepts connections (createServer) or joins a command channel
  size_t escapedIdents_ = 0;        // identifiers spelled in \u escapes of plain letters
  size_t escapedIdentAt_ = 0;
  bool alphabet_ = false;           // text spelled out of an alphabet string was seen
  size_t formFieldAt_ = SIZE_MAX;   // a password or card field looked for
  std::string formField_;
  bool submitSeen_ = false;         // a form's submission is listened for
  bool walksDirs_ = false;          // lists directories
  size_t deletesAt_ = SIZE_MAX;     // where files or trees are first deleted
  size_t placeAt_ = SIZE_MAX;       // where the host's time zone, language or country is read
  std::set<std::string, std::less<>> chmodded_;  // names of files made executable
};

// Module names as written, "node:" dropped; fs variants become "fs".
std::string CanonicalModule(std::string_view specifier);

// Whether decoded text names an API, a module or an address worth hiding.
bool SensitiveText(std::string_view text);

// Hex or base64 text decoded, or nothing when it is neither or the result
// is not printable.
std::string DecodeLiteral(std::string_view s);

}  // namespace quenlatch::precise::detail
