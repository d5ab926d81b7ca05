#include "precise/script.h"

#include <algorithm>
#include <array>

// The first pass over a script's tokens: which names stand for modules,
// constant strings and decoding functions, and which hold decoded data.
namespace quenlatch::precise {
namespace detail {
namespace {

// A decoding function's body is short: longer ones need not be searched.
constexpr size_t kMaxDecoderSpan = 121;

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool printable(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' || c == '\r';
  });
}

// With printableOnly, stops at the first byte that is not printable text
// and returns nothing.
std::string decodeBase64(std::string_view s, bool printableOnly = false) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const char c8 = static_cast<char>((acc >> bits) & 0xFF);
      if (printableOnly && !printable(std::string_view(&c8, 1))) return {};
      out += c8;
    }
  }
  return out;
}

}  // namespace

std::string CanonicalModule(std::string_view specifier) {
  if (specifier.starts_with("node:")) specifier.remove_prefix(5);
  if (specifier == "fs/promises" || specifier == "fs-extra" || specifier == "graceful-fs") return "fs";
  // A name bound to a module's member is written "module.member": a dot in
  // the module's own name (socket.io-client) becomes a dash.
  std::string name(specifier);
  std::replace(name.begin(), name.end(), '.', '-');
  return name;
}

bool SensitiveText(std::string_view text) {
  static constexpr std::array<std::string_view, 24> kWords = {
      "require",  "child_process", "eval",      "exec",        "spawn",      "http://",
      "https://", "fetch",         "axios",     "process.env", "Function",   "hostname",
      "homedir",  "userInfo",      ".npmrc",    "/bin/",       "powershell", "cmd.exe",
      "curl ",    "wget ",         "writeFile", "readFile",    "Buffer",     "XMLHttpRequest"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return text.find(w) != text.npos; });
}

std::string DecodeLiteral(std::string_view s) {
  if (s.size() < 6) return {};
  bool hex = s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) { return hexDigit(c) >= 0; });
  if (hex) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      out += static_cast<char>(hexDigit(s[i]) * 16 + hexDigit(s[i + 1]));
    return printable(out) ? out : std::string();
  }
  size_t body = s.find_last_not_of('=') + 1;
  if (s.size() - body > 2 || !std::all_of(s.begin(), s.begin() + body, isBase64Char)) return {};
  if (s.size() % 4 != 0 && s.size() - body != 0) return {};
  // Nearly every word-like string of a bundle gets here, and few decode to
  // text: the first byte that is not printable ends the decoding.
  std::string out = decodeBase64(s, true);
  return printable(out) ? out : std::string();
}

bool ScriptAnalyzer::isStr(size_t i) const {
  return i < t_.size() && (t_[i].kind == Tok::kString || (t_[i].kind == Tok::kTemplate && t_[i].length >= 2 &&
                                                          t_[i].first == '`' && raw(i).back() == '`'));
}

size_t ScriptAnalyzer::closing(size_t open, size_t span) const {
  if (open >= t_.size()) return t_.size();
  const int o = std::max(bracket(open), 0);
  const int c = o == '(' ? ')' : o == '[' ? ']' : '}';
  int depth = 0;
  size_t limit = std::min(t_.size(), open + span);
  for (size_t i = open; i < limit; ++i) {
    const int b = bracket(i);
    if (b == o) ++depth;
    if (b == c && --depth == 0) return i;
  }
  return limit;
}

bool ScriptAnalyzer::constString(size_t i, std::string& out, size_t& next) const {
  out.clear();
  bool any = false;
  while (i < t_.size()) {
    if (isStr(i)) {
      out += value(i);
    } else if (isIdent(i) && consts_.count(raw(i)) != 0) {
      out += consts_.find(raw(i))->second;
    } else {
      return false;
    }
    any = true;
    ++i;
    if (!punct(i, "+")) break;
    ++i;
  }
  next = i;
  return any;
}

void ScriptAnalyzer::bindings() {
  for (size_t i = 0; i < t_.size(); ++i) {
    const Token& tok = t_[i];
    if (tok.kind != Tok::kIdent) continue;
    // For the taint pass, which follows assignments only.
    if (i >= 1 && i + 2 < t_.size() && tok.length >= 3 && punct(i + 1, "=") && !punct(i - 1, "."))
      assignments_.push_back(i);
    if (ident(i, "require") && punct(i + 1, "(") && isStr(i + 2) && punct(i + 3, ")")) {
      bindRequire(i, value(i + 2));
    } else if ((ident(i, "import") || ident(i, "export")) && !punct(i - 1, ".")) {
      bindImport(i);
    } else if (ident(i, "function") && isIdent(i + 1)) {
      noteDecoderFunction(i);
    } else if (punct(i + 1, "=")) {
      noteConst(i);
    }
  }
}

void ScriptAnalyzer::bindRequire(size_t i, std::string_view specifier) {
  if (specifier.starts_with("./") || specifier.starts_with("../")) out_.localRequires.emplace_back(specifier);
  std::string module = CanonicalModule(specifier);
  if (i < 2 || !punct(i - 1, "=")) return;
  std::string target = module;
  if (punct(i + 4, ".") && isIdent(i + 5)) target += "." + std::string(raw(i + 5));
  if (isIdent(i - 2)) {
    setAlias(std::string(raw(i - 2)), target);
    return;
  }
  if (!punct(i - 2, "}")) return;
  // const { a, b: c } = require("m")
  size_t j = i - 3;
  for (size_t steps = 0; j > 0 && steps < 200 && !punct(j, "{"); --j, ++steps) {
    if (!isIdent(j)) continue;
    std::string name(raw(j));
    std::string key = punct(j - 1, ":") && isIdent(j - 2) ? std::string(raw(j - 2)) : name;
    if (punct(j + 1, ":")) continue;  // a key; its value was handled
    setAlias(name, module + "." + key);
  }
}

void ScriptAnalyzer::bindImport(size_t i) {
  // Dynamic import("x") and side-effect imports only note local files.
  size_t end = std::min(t_.size(), i + 200);
  size_t from = end;
  for (size_t j = i + 1; j < end; ++j) {
    if (isStr(j)) {
      from = j;
      break;
    }
    if (punct(j, ";")) break;
  }
  if (from == end) return;
  std::string_view specifier = value(from);
  if (specifier.starts_with("./") || specifier.starts_with("../")) out_.localRequires.emplace_back(specifier);
  if (raw(i) != "import") return;
  std::string module = CanonicalModule(specifier);
  bool braced = false;
  for (size_t j = i + 1; j < from; ++j) {
    if (punct(j, "{")) braced = true;
    if (punct(j, "}")) braced = false;
    if (!isIdent(j) || raw(j) == "from" || raw(j) == "as" || raw(j) == "type" || ident(j + 1, "as")) {
      continue;
    }
    std::string name(raw(j));
    if (ident(j - 1, "as")) {
      setAlias(name, punct(j - 2, "*") || !isIdent(j - 2) ? module : module + "." + std::string(raw(j - 2)));
    } else {
      setAlias(name, braced ? module + "." + name : module);
    }
  }
}

void ScriptAnalyzer::noteConst(size_t i) {
  if (isStr(i + 2) &&
      (punct(i + 3, ";") || punct(i + 3, ",") || i + 3 >= t_.size() ||
       (!punct(i + 3, "+") && !punct(i + 3, ".") && !punct(i + 3, "[") && !punct(i + 3, "(")))) {
    consts_[std::string(raw(i))] = std::string(value(i + 2));
    return;
  }
  // NAME = function (...) {...} or NAME = (...) => ...: a decoder?
  size_t limit = std::min(t_.size(), i + 12);
  for (size_t j = i + 2; j < limit; ++j) {
    if (ident(j, "function") || punct(j, "=>")) {
      size_t end = j;
      int depth = 0;
      const bool function = ident(j, "function");
      for (; end < std::min(t_.size(), j + kMaxDecoderSpan); ++end) {
        const int r = bracket(end);
        if (r < 0) continue;
        if (r == '(' || r == '[' || r == '{') ++depth;
        if (r == ')' || r == ']' || r == '}') {
          if (--depth < 0) break;
          if (depth == 0 && r == '}' && function) break;
        }
        if (depth == 0 && (r == ';' || r == ',')) break;
      }
      if (decodingBody(j, end)) {
        decoderMask_.Add(raw(i));
        decoders_.insert(std::string(raw(i)));
      }
      return;
    }
  }
}

void ScriptAnalyzer::noteDecoderFunction(size_t i) {
  size_t open = i + 2;
  while (open < t_.size() && !punct(open, "{") && open < i + 60) ++open;
  if (!punct(open, "{")) return;
  if (decodingBody(open, closing(open, kMaxDecoderSpan))) {
    decoderMask_.Add(raw(i + 1));
    decoders_.insert(std::string(raw(i + 1)));
  }
}

bool ScriptAnalyzer::isDecoderAt(size_t j) const {
  if (t_[j].kind != Tok::kIdent) return false;
  std::string_view r = raw(j);
  if (r == "fromCharCode" || r == "unescape" || r == "inflateSync" || r == "gunzipSync" ||
      r == "inflateRawSync" || r == "brotliDecompressSync")
    return true;
  if (r == "atob" && punct(j + 1, "(")) return true;
  if (r == "from" && punct(j - 1, ".") && ident(j - 2, "Buffer") && punct(j + 1, "(")) {
    if (punct(j + 2, "[")) return true;
    size_t close = closing(j + 1);
    for (size_t k = j + 2; k < close; ++k) {
      std::string enc;
      if (isStr(k))
        enc = value(k);
      else if (isIdent(k) && consts_.count(raw(k)))
        enc = consts_.find(raw(k))->second;
      if (enc == "base64" || enc == "hex" || enc == "base64url") return true;
    }
    return false;
  }
  if (r == "parseInt" && punct(j + 1, "(")) {
    size_t close = closing(j + 1);
    return close >= 1 && t_[close - 1].kind == Tok::kNumber && raw(close - 1) == "16";
  }
  return punct(j + 1, "(") && !punct(j - 1, ".") && decoderMask_.MayHold(r) && decoders_.count(r) != 0;
}

// A short function body that turns text into other text: character codes
// shifted or parsed from hex, or base64.
bool ScriptAnalyzer::decodingBody(size_t from, size_t to) const {
  if (to <= from || to - from > 120) return false;
  bool fromCodes = false, codeMath = false;
  for (size_t j = from; j < to; ++j) {
    if (ident(j, "fromCharCode")) fromCodes = true;
    if (ident(j, "charCodeAt") || (ident(j, "parseInt") && isDecoderAt(j))) codeMath = true;
    if (ident(j, "atob") || (ident(j, "from") && ident(j - 2, "Buffer") && isDecoderAt(j))) return true;
  }
  return fromCodes && codeMath;
}

bool ScriptAnalyzer::rangeHasDecoder(size_t from, size_t to) const {
  for (size_t j = from; j < to && j < t_.size(); ++j) {
    if (isDecoderAt(j)) return true;
  }
  return false;
}

// Whether the expression at i begins with a decoding call or a name that
// holds decoded data: atob(x), Buffer.from(x, "base64"), decode(x).
bool ScriptAnalyzer::startsDecoded(size_t i) const {
  if (i >= t_.size()) return false;
  if (ident(i, "Buffer") && punct(i + 1, ".") && isDecoderAt(i + 2)) return true;
  if (ident(i, "String") && punct(i + 1, ".") && ident(i + 2, "fromCharCode")) return true;
  if (isDecoderAt(i)) return true;
  return isIdent(i) && !punct(i - 1, ".") && taintedAt(i);
}

bool ScriptAnalyzer::taintedAt(size_t i) const {
  // Only an assignment shortly before counts: minified bundles reuse names.
  if (!taintMask_.MayHold(raw(i))) return false;
  auto it = tainted_.find(raw(i));
  if (it == tainted_.end()) return false;
  uint32_t at = t_[i].offset;
  return std::any_of(it->second.begin(), it->second.end(), [&](uint32_t from) {
    if (from > at) return false;
    if (at - from <= 4096) return true;
    // Far in bytes but a few tokens on: a long literal between.
    const Token* assigned = std::lower_bound(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(i), from,
                                             [](const Token& t, uint32_t off) { return t.offset < off; });
    return t_.begin() + static_cast<std::ptrdiff_t>(i) - assigned <= 64;
  });
}

void ScriptAnalyzer::taint() {
  // A name assigned straight from decoded data, or from a non-code file
  // read whole, carries that on: const code = atob(blob); eval(code).
  // Names of one or two letters are reused by minifiers in every scope.
  // The second pass follows chains (b = a; c = f(b)); with nothing tainted
  // by the first there is nothing to follow.
  for (int pass = 0; pass < 2 && (pass == 0 || !tainted_.empty()); ++pass) {
    for (size_t i : assignments_) {
      size_t rhs = i + 2;
      bool tainted = startsDecoded(rhs) || (punct(rhs, "[") && startsDecoded(rhs + 1));
      // x = lib.reveal()(image), x = f(y): a call on a tainted name.
      for (size_t k = rhs;
           !tainted && !tainted_.empty() && k < std::min(t_.size(), rhs + 12) && !punct(k, ";"); ++k) {
        if (punct(k, "(") && isIdent(k + 1) && punct(k + 2, ")") && taintedAt(k + 1)) tainted = true;
      }
      if (!tainted && isIdent(rhs) && punct(rhs + 1, ".") && isIdent(rhs + 2) &&
          (raw(rhs + 2) == "readFileSync") && punct(rhs + 3, "(") && isStr(rhs + 4)) {
        std::string_view p = value(rhs + 4);
        for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".ico", ".bmp", ".wav", ".mp3", ".ttf",
                                     ".woff", ".dat", ".bin", ".txt", ".svg"}) {
          if (p.ends_with(ext)) tainted = true;
        }
      }
      if (tainted) {
        taintMask_.Add(raw(i));
        std::vector<uint32_t>& at = tainted_[std::string(raw(i))];
        if (std::find(at.begin(), at.end(), t_[i].offset) == at.end()) at.push_back(t_[i].offset);
      }
    }
  }
}

FileFacts ScriptAnalyzer::Run() {
  // A compiled program under a script's name: there is no code to read,
  // and the name is there to hide what the file is.
  if (src_.starts_with("MZ") && src_.substr(0, 4096).find(std::string_view("PE\0\0", 4)) != std::string_view::npos) {
    out_.evidence.push_back({Fact::kDisguisedBinary, 0, "a Windows program"});
    return std::move(out_);
  }
  if (src_.starts_with("\x7f" "ELF")) {
    out_.evidence.push_back({Fact::kDisguisedBinary, 0, "a Linux program"});
    return std::move(out_);
  }
  if (src_.starts_with("\xcf\xfa\xed\xfe") || src_.starts_with("\xce\xfa\xed\xfe")) {
    out_.evidence.push_back({Fact::kDisguisedBinary, 0, "a macOS program"});
    return std::move(out_);
  }
  bindings();
  taint();
  scan();
  flows();
  return std::move(out_);
}

}  // namespace detail

FileFacts AnalyzeScript(std::string_view source, TokenList& tokens) {
  Tokenize(source, tokens);
  return detail::ScriptAnalyzer(tokens).Run();
}

FileFacts AnalyzeScript(std::string_view source) {
  // One list per thread, kept between files: a bundle's tokens take tens of
  // megabytes, and allocating them anew for each file costs more than reading.
  thread_local TokenList list;
  FileFacts facts = AnalyzeScript(source, list);
  constexpr size_t kKeptTokens = 1 << 20;
  if (list.tokens.capacity() > kKeptTokens) list.tokens.release();
  if (list.cooked.capacity() > kKeptTokens) list.cooked = {};
  return facts;
}

}  // namespace quenlatch::precise
