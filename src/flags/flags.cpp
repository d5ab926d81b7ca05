/*
 * Parses command-line flags into values the caller defined beforehand, and supplies the integer
 * parser and the quoting that flag messages use. FlagSet keeps each flag's usage text, default
 * text and heap-held value in a map ordered by name. Int, String and Bool return pointers into
 * those values, TryParse writes through the pointers while it walks the arguments, and Usage lists
 * the map. Parse wraps TryParse and exits the process on an error or on a request for help.
 */
#include "flags/flags.h"

#include <cstdlib>

#include "base/io.h"

namespace quenlatch::flags {
namespace {

// These are the exact error texts that callers and the tests compare.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged; the result is only ever
// compared with letters and digits.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (the base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore, and '!' after anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Anything other than a digit right after an underscore fails, as does a trailing underscore,
    // so "1__0", "_1" and "1_" are all rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned literal with an implied base.
std::variant<uint64_t, std::string> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::string(kParseError);
  const std::string_view whole = s;
  unsigned base = 10;
  // 0b, 0o and 0x need at least one more character, so "0x" falls through to octal and then fails
  // on 'x'. A plain leading 0 means octal, so "017" is 15 and "08" fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped while the digits are read, and afterwards checked against the whole
    // literal, base prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10 through 35, so the base check rejects any letter except a hex digit in
      // base 16.
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::string(kParseError);
    }
    if (d >= base) return std::string(kParseError);
    // This test rejects the digit before n * base + d could pass UINT64_MAX, so a literal above
    // 2^64 - 1 is reported out of range instead of wrapping.
    if (n > (UINT64_MAX - d) / base) return std::string(kRangeError);
    n = n * base + d;
  }
  if (underscores && !underscoreOK(whole)) return std::string(kParseError);
  return n;
}

}  // namespace

std::variant<int64_t, std::string> ParseInt(std::string_view s) {
  if (s.empty()) return std::string(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUnsigned(s);
  if (auto* err = std::get_if<std::string>(&u)) return *err;
  const uint64_t mag = std::get<uint64_t>(u);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The positive limit is 2^63 - 1, and the negative limit is 2^63, the magnitude of INT64_MIN.
  if (!neg && mag >= kLimit) return std::string(kRangeError);
  if (neg && mag > kLimit) return std::string(kRangeError);
  // ~mag + 1 negates in unsigned arithmetic: mag 16 gives 2^64 - 16, which converts to -16, and
  // mag 2^63 converts to INT64_MIN.
  return neg ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f || c >= 0x80) {
      if (c >= 0x80) {
        // Keep well-formed multi-byte characters; escape stray bytes.
        size_t n = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
        // The lead byte sets the sequence length, and each following byte must be a continuation
        // byte 10xxxxxx inside s. "é" (C3 A9) is copied as it is, while a lone 0x80 gets n 0 and
        // becomes "\x80".
        bool ok = n > 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
          out.append(s.substr(i, n));
          // Skips the rest of the sequence; the loop's own increment then steps past its last
          // byte.
          i += n - 1;
          continue;
        }
      }
      // Control bytes, DEL and stray high bytes come out as two lowercase hex digits, so 0x1b
      // becomes "\x1b".
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  // The value lives on the heap, so the returned pointer stays valid as long as the Flag that
  // holds it. Defining the same name again replaces that Flag and frees the earlier value.
  auto value = std::make_unique<int64_t>(def);
  int64_t* p = value.get();
  flags_[name] = Flag{std::move(usage), std::to_string(def), std::move(value)};
  return p;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto value = std::make_unique<std::string>(def);
  std::string* p = value.get();
  flags_[name] = Flag{std::move(usage), std::move(def), std::move(value)};
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto value = std::make_unique<bool>(def);
  bool* p = value.get();
  flags_[name] = Flag{std::move(usage), def ? "true" : "false", std::move(value)};
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    if (std::holds_alternative<std::unique_ptr<bool>>(flag.value)) {
      out += "  -" + name + "\n    \t" + flag.usage;
      // A switch shows no type word and mentions its default only when that default is true.
      if (flag.defText == "true") out += " (default true)";
      out += "\n";
      continue;
    }
    const bool isInt = std::holds_alternative<std::unique_ptr<int64_t>>(flag.value);
    out += "  -" + name + (isInt ? " int" : " string") + "\n    \t";
    for (char c : flag.usage) {
      out += c;
      // Each newline in the usage text is followed by the same indent, so continuation lines line
      // up.
      if (c == '\n') out += "    \t";
    }
    // Zero and empty defaults are left out. A string default is quoted, so any quotes inside it
    // show escaped.
    if (isInt && flag.defText != "0") out += " (default " + flag.defText + ")";
    if (!isInt && !flag.defText.empty()) out += " (default " + Quote(flag.defText) + ")";
    out += "\n";
  }
  return out;
}

std::optional<int> FlagSet::TryParse(const std::vector<std::string>& args, std::string* diagnostics) {
  // Every failure appends its message and the full usage, and yields status 2.
  const auto fail = [&](const std::string& msg) {
    *diagnostics += msg + "\n" + Usage();
    return 2;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone hyphen, or any argument that does not start with one, ends the flags and stays in
    // Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // A third hyphen or an '=' right after the hyphens is bad syntax, as in "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    // Only the first '=' splits the argument, so "-output=a=b" sets output to "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h act only when no flag of that name is defined, and any value given with them is
      // ignored.
      if (name == "help" || name == "h") {
        *diagnostics += Usage();
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (auto* bp = std::get_if<std::unique_ptr<bool>>(&it->second.value)) {
      // A switch given alone means true. The error branch below is reached only with an explicit
      // value, because "true" always matches.
      std::string v = value.value_or("true");
      for (char& c : v) c = lower(c);
      if (v == "true" || v == "1" || v == "t") {
        **bp = true;
      } else if (v == "false" || v == "0" || v == "f") {
        **bp = false;
      } else {
        return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even "-workers".
      value = args[i++];
    }
    if (auto* ip = std::get_if<std::unique_ptr<int64_t>>(&it->second.value)) {
      auto parsed = ParseInt(*value);
      if (auto* err = std::get_if<std::string>(&parsed)) {
        **ip = 0;
        return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " + *err);
      }
      **ip = std::get<int64_t>(parsed);
    } else {
      *std::get<std::unique_ptr<std::string>>(it->second.value) = *value;
    }
  }
  // Reached only on success, so after a failure Args keeps its earlier contents.
  args_.assign(args.begin() + static_cast<long>(i), args.end());
  return std::nullopt;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string diagnostics;
  std::optional<int> status = TryParse(args, &diagnostics);
  // An empty status means parsing finished; any other status is a help or error exit.
  if (!status) return;
  io::Stderr(diagnostics);
  std::exit(*status);
}

}  // namespace quenlatch::flags
