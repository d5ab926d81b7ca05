/*
 * Splits shell text into commands and scans them for signs of harmful behaviour. Reader walks the
 * text once, emitting one ShellCommand per command with its words, redirections, pipe and
 * background flags, and its offset into the outermost text. It reads substitution text as extra
 * commands, up to kMaxDepth levels. SplitShell follows each command with the commands its wrapper
 * runs (sudo, nohup, sh -c, eval, encoded PowerShell). AnalyzeShellCommands walks that flat list
 * in order and records evidence in FileFacts, carrying assigned values, downloaded file names and
 * named-pipe flags from earlier commands to later ones, while pipe checks compare each command
 * with the entry right after it.
 */
#include "precise/shell.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <map>
#include <set>

namespace quenlatch::precise {
namespace {

// Bounds both Reader::nested and unwrap/SplitShell recursion; text found at this depth is not read
// further, so deeper substitutions or wrappers add no commands.
constexpr int kMaxDepth = 4;

// ASCII-only lowering: bytes outside A-Z, including non-ASCII ones, are copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The program a word names: its last path component, lower case, without a
// Windows extension.
std::string program(std::string_view word) {
  // Both separators are handled so Windows paths work too: "C:\\Tools\\Curl.EXE" gives "curl".
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string p = lower(word);
  for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
    // Each extension is tried once in this order, so "x.bat.exe" loses ".exe" and then ".bat",
    // giving "x"; a word that is only ".exe" is kept because the size must exceed the extension's.
    if (p.size() > ext.size() && p.ends_with(ext)) p.resize(p.size() - ext.size());
  }
  return p;
}

// Exact, case-sensitive linear search; callers pass names already lowered by program() or lower().
template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Entries are lower case because they are compared with program() output.
constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "zsh", "dash", "ksh", "ash", "fish", "csh", "tcsh"};
constexpr std::array<std::string_view, 8> kInterpreters = {"node",   "nodejs", "python", "python3",
                                                           "python2", "perl",   "ruby",   "php"};
constexpr std::array<std::string_view, 13> kNetTools = {"curl",  "wget",   "nc",       "ncat",    "netcat",
                                                        "nslookup", "dig", "host",     "ping",    "telnet",
                                                        "socat", "ssh",    "invoke-webrequest"};
// Commands whose output says who and where the host is.
constexpr std::array<std::string_view, 16> kIdentityCommands = {
    "hostname", "whoami", "id",       "pwd",     "env",      "printenv", "ifconfig", "ip",
    "uname",    "cat",    "ls",       "dir",     "ps",       "users",    "groups",   "who"};
// Variables that say the same.
constexpr std::array<std::string_view, 11> kIdentityVars = {"HOME",   "USER",  "HOSTNAME", "PWD",
                                                            "LOGNAME", "USERNAME", "COMPUTERNAME", "USERPROFILE",
                                                            "PATH",   "USERDOMAIN", "SHELL"};

// Tokenizer state machine over a borrowed view: the text must outlive the Reader, and base_ shifts
// every offset so nested readers report positions in the outermost text.
class Reader {
 public:
  Reader(std::string_view text, int depth, uint32_t base) : s_(text), depth_(depth), base_(base) {}

  // Reads the whole text, then flushes the last command, which has no trailing separator; out_ is
  // moved out, so Run is meant to be called once.
  std::vector<ShellCommand> Run() {
    list(0, s_.size());
    flush();
    return std::move(out_);
  }

 private:
  // Reads commands from [i, end).
  void list(size_t i, size_t end) {
    while (i < end) {
      char c = s_[i];
      // While no word is pending and the command has no words, start_ follows i, so after leading
      // blanks it rests on the first character of the command's first word.
      if (!have_ && cur_.words.empty()) start_ = i;
      // Carriage return counts as a blank, so CRLF scripts split the same as LF ones.
      if (c == ' ' || c == '\t' || c == '\r') {
        endWord();
        ++i;
      } else if (c == '\n' || c == ';' || c == '(' || c == ')' || c == '{' || c == '}') {
        // A brace stays part of the word when a word is in progress or the next character is not a
        // blank, newline, semicolon or the end: in "${X}" the '$' starts a word, so '{' is kept,
        // while the '{' of "{ echo; }" is a separator.
        if ((c == '{' || c == '}') && (have_ || !(i + 1 >= end || s_[i + 1] == ' ' || s_[i + 1] == '\n' ||
                                                  s_[i + 1] == ';'))) {
          word_ += c, have_ = true, ++i;  // a brace inside a word: ${X}, {a,b}
          continue;
        }
        // Parentheses and braces only end the current command; grouping is not tracked, so "(a;
        // b)" yields a and b as separate commands.
        endCommand();
        ++i;
      } else if (c == '#' && !have_) {
        while (i < end && s_[i] != '\n') ++i;
      } else if (c == '&') {
        // "&&" ends the command like ';' and sets no pipe or background flag.
        if (i + 1 < end && s_[i + 1] == '&') {
          endCommand();
          i += 2;
        } else if (i + 1 < end && s_[i + 1] == '>') {
          // "&>" redirects both streams; the pending word ends before the target is read.
          endWord();
          i = redirect(i + 2, end, "&>");
        } else if (!word_.empty() && (word_.back() == '>' || word_.back() == '<')) {
          word_ += c, ++i;  // 2>&1 written without blanks is read as one word
        } else {
          // A lone '&' marks the command being built as background before it is emitted.
          cur_.background = true;
          endCommand();
          ++i;
        }
      } else if (c == '|') {
        // "||" ends the command like "&&".
        if (i + 1 < end && s_[i + 1] == '|') {
          endCommand();
          i += 2;
        } else {
          // For "a | b", a is emitted with pipedOut set and pipedIn_ is then raised, so b is
          // emitted with pipedIn set; once b, not piped out itself, ends, pipedIn_ is lowered
          // again.
          cur_.pipedOut = true;
          endCommand();
          pipedIn_ = true;
          ++i;
        }
      } else if (c == '>' || c == '<') {
        // A file descriptor number just before belongs to the operator.
        std::string op;
        // A one-digit word directly before the operator is its file descriptor: in "2>err" the
        // word "2" becomes op "2>" and never becomes a word.
        if (have_ && word_.size() == 1 && (word_[0] >= '0' && word_[0] <= '9')) {
          op = word_;
          word_.clear();
          have_ = false;
        }
        endWord();
        op += c;
        ++i;
        // "<(cmd)" is read as nested commands and also kept in the word as "<(...)", so checks
        // that look for "<(" in a word still see it.
        if (c == '<' && i < end && s_[i] == '(') {
          // <(cmd): process substitution, read as a file.
          size_t close = matching(i, end);
          nested(i + 1, close);
          word_ += "<(" + std::string(s_.substr(i + 1, close - i - 1)) + ")";
          have_ = true;
          i = std::min(close + 1, end);
          continue;
        }
        // Takes a second operator character, giving ">>", ">&", "<<" or "<&".
        if (i < end && (s_[i] == '>' || s_[i] == '&')) op += s_[i++];
        i = redirect(i, end, op);
      } else if (c == '\'') {
        // Single quotes have no escapes; an unterminated quote runs to end, and its content is
        // appended as written.
        size_t close = s_.find('\'', i + 1);
        if (close == std::string_view::npos || close > end) close = end;
        word_ += s_.substr(i + 1, close - i - 1);
        have_ = true;
        i = close + 1;
      } else if (c == '"') {
        i = doubleQuoted(i + 1, end);
      } else if (c == '`') {
        // Backquoted text is read as nested commands and stored as "$(...)", so later checks only
        // need to look for the "$(" form.
        size_t close = s_.find('`', i + 1);
        if (close == std::string_view::npos || close > end) close = end;
        nested(i + 1, close);
        word_ += "$(" + std::string(s_.substr(i + 1, close - i - 1)) + ")";
        have_ = true;
        i = close + 1;
      } else if (c == '$' && i + 1 < end && s_[i + 1] == '(') {
        // matching finds the closing parenthesis of "$(", so nested parentheses such as "$(a (b)
        // c)" stay in one substitution; the whole text, "$(" included, stays in the word.
        size_t close = matching(i + 1, end);
        nested(i + 2, close);
        word_ += s_.substr(i, std::min(close + 1, end) - i);
        have_ = true;
        i = close + 1;
      } else if (c == '\\' && i + 1 < end) {
        // Backslash takes the next character literally; a backslash before a newline continues the
        // line and adds no character.
        if (s_[i + 1] != '\n') word_ += s_[i + 1];
        have_ = true;
        i += 2;
      } else {
        word_ += c;
        have_ = true;
        ++i;
      }
    }
  }

  // Reads a double-quoted run into word_ and returns the index just past the closing quote; have_
  // is set first so "" still yields an empty word.
  size_t doubleQuoted(size_t i, size_t end) {
    have_ = true;
    while (i < end && s_[i] != '"') {
      // The backslash is dropped and whichever character follows is kept, not only the characters
      // the shell escapes.
      if (s_[i] == '\\' && i + 1 < end) {
        word_ += s_[i + 1];
        i += 2;
      } else if (s_[i] == '$' && i + 1 < end && s_[i + 1] == '(') {
        // Substitutions inside double quotes are read as nested commands, as they are outside
        // quotes.
        size_t close = matching(i + 1, end);
        nested(i + 2, close);
        word_ += s_.substr(i, std::min(close + 1, end) - i);
        i = close + 1;
      } else if (s_[i] == '`') {
        size_t close = s_.find('`', i + 1);
        if (close == std::string_view::npos || close > end) close = end;
        nested(i + 1, close);
        word_ += "$(" + std::string(s_.substr(i + 1, close - i - 1)) + ")";
        i = close + 1;
      } else {
        word_ += s_[i++];
      }
    }
    return i + 1;
  }

  // The target of a redirection operator.
  size_t redirect(size_t i, size_t end, const std::string& op) {
    while (i < end && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    // The target runs until a blank, separator, pipe or ')'; '&' ends it only after some text, so
    // ">&1" keeps the operator ">&" and reads target "1".
    std::string target;
    while (i < end && s_[i] != ' ' && s_[i] != '\t' && s_[i] != '\n' && s_[i] != ';' && s_[i] != '|' &&
           s_[i] != ')' && !(s_[i] == '&' && !target.empty())) {
      // Quote characters are dropped, not matched, so ">\"/tmp/a b\"" still ends at the blank.
      if (s_[i] == '"' || s_[i] == '\'') {
        ++i;
        continue;
      }
      target += s_[i++];
    }
    // The redirection is attached to the command being built and never becomes a word.
    cur_.redirects.emplace_back(op, target);
    return i;
  }

  // The closing parenthesis of the one at open, or end.
  size_t matching(size_t open, size_t end) const {
    // Counts depth from the '(' at open and skips quoted text without handling escapes; if the
    // count never returns to zero the result is end.
    int depth = 0;
    char quote = 0;
    for (size_t i = open; i < end; ++i) {
      char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return i;
      }
    }
    return end;
  }

  // Reads [from, to) with a fresh Reader one level deeper; its commands wait in inner_ until the
  // command that contains them ends.
  void nested(size_t from, size_t to) {
    if (depth_ >= kMaxDepth || to <= from) return;
    // Adding from to base_ keeps the inner commands' offsets relative to the outermost text.
    Reader inner(s_.substr(from, to - from), depth_ + 1, base_ + static_cast<uint32_t>(from));
    for (ShellCommand& c : inner.Run()) inner_.push_back(std::move(c));
  }

  void endWord() {
    if (!have_) return;
    // The command's offset is where its first word started, set only when that first word is
    // stored.
    if (cur_.words.empty()) cur_.offset = base_ + static_cast<uint32_t>(start_);
    cur_.words.push_back(std::move(word_));
    word_.clear();
    have_ = false;
  }

  void endCommand() {
    endWord();
    // A command with only redirections (e.g. "> /dev/tcp/h/1") is still emitted; a command with
    // neither words nor redirections is dropped, but the pipe state below is updated either way.
    if (!cur_.words.empty() || !cur_.redirects.empty()) {
      cur_.pipedIn = pipedIn_;
      out_.push_back(std::move(cur_));
    }
    if (!cur_.pipedOut) pipedIn_ = false;
    cur_ = ShellCommand{};
    // Commands read from substitutions are appended after the command that contained them, so
    // "curl $(hostname) | sh" gives curl, hostname, sh in that order.
    for (ShellCommand& c : inner_) out_.push_back(std::move(c));
    inner_.clear();
  }

  void flush() { endCommand(); }

  // Borrowed text; every index in this class points into it.
  std::string_view s_;
  int depth_;
  // Offset of s_ within the outermost text, added to every reported offset.
  uint32_t base_;
  // Where the current command's first word begins, relative to s_.
  size_t start_ = 0;
  std::string word_;
  // Whether a word is pending, which tells an empty quoted word apart from no word at all.
  bool have_ = false;
  // Set after a single '|', becoming the next command's pipedIn.
  bool pipedIn_ = false;
  ShellCommand cur_;
  // Commands from substitutions in the current command, released by endCommand.
  std::vector<ShellCommand> inner_;
  std::vector<ShellCommand> out_;
};

// Opens wrappers: `sudo X`, `nohup X`, `start /B X`, `env A=1 X`, `sh -c "X"`.
// Returns the commands the wrapper runs, or nothing when it is no wrapper.
std::vector<ShellCommand> unwrap(const ShellCommand& c, int depth) {
  // Each result is either a copy of c with leading words dropped, keeping its redirections, flags
  // and offset, or a command re-read from the text the wrapper runs.
  std::vector<ShellCommand> out;
  // The depth limit stops wrappers that run themselves from being opened indefinitely.
  if (c.words.empty() || depth >= kMaxDepth) return out;
  const std::string p = program(c.words[0]);
  // Drops the first from words, clamped to the word count; detached can only be added, never
  // cleared, and an empty remainder is not emitted.
  auto rest = [&](size_t from, bool detached) {
    ShellCommand r = c;
    r.words.assign(c.words.begin() + static_cast<std::ptrdiff_t>(std::min(from, c.words.size())), c.words.end());
    r.detached = r.detached || detached;
    if (!r.words.empty()) out.push_back(std::move(r));
  };
  // Re-splits the wrapped text one level deeper, so wrappers inside it are opened too; the text is
  // rebuilt by joining words, so positions in it do not map back, and each command takes the
  // wrapper's offset and its detached and background state.
  auto script = [&](const std::string& text, bool detached) {
    for (ShellCommand& inner : SplitShell(text, depth + 1)) {
      inner.offset = c.offset;
      inner.detached = inner.detached || detached || c.detached;
      if (c.background) inner.background = true;
      out.push_back(std::move(inner));
    }
  };
  // Option words right after these wrappers are skipped: "sudo -E curl x" yields "curl x".
  if (p == "sudo" || p == "exec" || p == "command" || p == "time" || p == "xargs" || p == "doas") {
    size_t k = 1;
    while (k < c.words.size() && c.words[k].starts_with("-")) ++k;
    rest(k, false);
  } else if (p == "nohup" || p == "setsid" || p == "disown") {
    // These wrappers run the rest apart from the session, so the result is marked detached.
    rest(1, true);
  } else if (p == "timeout" || p == "nice") {
    size_t k = 1;
    // Numeric words are also skipped, so "timeout 10 curl x" yields "curl x".
    while (k < c.words.size() && (c.words[k].starts_with("-") || std::isdigit(static_cast<unsigned char>(c.words[k][0]))))
      ++k;
    rest(k, false);
  } else if (p == "env") {
    // NAME=VALUE words and options are skipped: "env A=1 -i sh" yields "sh".
    size_t k = 1;
    while (k < c.words.size() && (c.words[k].find('=') != std::string::npos || c.words[k].starts_with("-"))) ++k;
    rest(k, false);
  } else if (p == "start") {
    // start [/B] [/MIN] ["title"] program ...
    size_t k = 1;
    bool hidden = false;
    // Flags are '/' plus up to three characters; only /B or /MIN unwrap, and the result is marked
    // detached.
    while (k < c.words.size() && c.words[k].starts_with("/") && c.words[k].size() <= 4) {
      std::string f = lower(c.words[k]);
      if (f == "/b" || f == "/min") hidden = true;
      ++k;
    }
    if (hidden) rest(k, true);
  } else if (oneOf(p, kShells) || p == "cmd" || p == "powershell" || p == "pwsh") {
    // The first -c style flag that still has a word after it wins: the words after it are joined
    // with single spaces and split as a script, so bash -c "curl x | sh" yields curl and sh.
    for (size_t k = 1; k + 1 < c.words.size(); ++k) {
      std::string f = lower(c.words[k]);
      if (f == "-c" || f == "/c" || f == "/k" || f == "-command" || f == "-lc" || f == "-ic") {
        std::string text;
        for (size_t j = k + 1; j < c.words.size(); ++j) text += (j > k + 1 ? " " : "") + c.words[j];
        script(text, false);
        break;
      }
      // An encoded-command flag stops the search; its argument is decoded only for PowerShell, and
      // an empty or rejected decoding adds nothing.
      if (f == "-enc" || f == "-e" || f == "-encodedcommand" || f == "-ec") {
        if (p == "powershell" || p == "pwsh") {
          std::string text = DecodePowerShell(c.words[k + 1]);
          if (!text.empty()) script(text, false);
        }
        break;
      }
    }
  } else if (p == "eval") {
    // eval runs all its arguments, joined with single spaces, as one script.
    std::string text;
    for (size_t j = 1; j < c.words.size(); ++j) text += (j > 1 ? " " : "") + c.words[j];
    script(text, false);
  }
  return out;
}

// Exact match against every word after the program; case-sensitive, so callers list each spelling
// they want.
bool hasFlag(const ShellCommand& c, std::initializer_list<std::string_view> flags) {
  for (size_t k = 1; k < c.words.size(); ++k) {
    for (std::string_view f : flags) {
      if (c.words[k] == f) return true;
    }
  }
  return false;
}

// Whether a word names the user's home or the file system's root as a
// whole (rm -rf ~, rm -rf /*).
bool wholeTree(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kRoots = {
      "/", "/*", "~", "~/", "~/*", "$HOME", "$HOME/", "$HOME/*", "${HOME}", "${HOME}/*", "/home", "/home/*",
      "c:\\", "c:/", "%userprofile%", "/root"};
  std::string l = lower(w);
  return oneOf(std::string_view(l), kRoots);
}

// What a word carries about the host: command output or identity
// variables. Empty when nothing.
std::string hostData(std::string_view w) {
  // Returned unchanged, so the result is empty when no check below matches.
  std::string found;
  size_t at = 0;
  // Visits every '$' in turn and returns at the first that names host data.
  while ((at = w.find('$', at)) != std::string_view::npos) {
    ++at;
    if (at < w.size() && w[at] == '(') {
      // The substitution ends at the first ')', and only the program of its first word is
      // classified.
      size_t close = w.find(')', at);
      std::string_view inner = w.substr(at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
      // The first word of each command inside.
      size_t b = inner.find_first_not_of(" \t");
      std::string cmd;
      if (b != std::string_view::npos) {
        size_t e = inner.find_first_of(" \t|;&)", b);
        cmd = program(inner.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      }
      // Example: "$(uname -n)" reports uname output, while "$(uname -m)" does not.
      if (cmd == "uname") {
        // uname -s, -m or -r name the platform, as in every binary's URL; -a and -n name the host.
        if (inner.find("-a") != std::string_view::npos || inner.find("-n") != std::string_view::npos)
          return "the output of uname";
        continue;
      }
      // File readers count only when some argument looks like a path: "$(cat ~/.ssh/id_rsa)" does,
      // "$(cat)" does not.
      if (cmd == "cat" || cmd == "type" || cmd == "base64" || cmd == "head" || cmd == "tail") {
        if (inner.find('/') != std::string_view::npos || inner.find('\\') != std::string_view::npos ||
            inner.find('~') != std::string_view::npos || inner.find('.') != std::string_view::npos)
          return "file contents";
        continue;
      }
      if (oneOf(std::string_view(cmd), kIdentityCommands)) return "the output of " + cmd;
      continue;
    }
    // Handles both "$USER" and "${USER}": after an optional '{', the name runs over letters,
    // digits and '_'.
    bool brace = at < w.size() && w[at] == '{';
    size_t b = at + (brace ? 1 : 0);
    size_t e = b;
    while (e < w.size() && (std::isalnum(static_cast<unsigned char>(w[e])) || w[e] == '_')) ++e;
    std::string_view var = w.substr(b, e - b);
    // Names are matched case-sensitively, so "$USER" counts and "$user" does not.
    if (oneOf(var, kIdentityVars)) return "$" + std::string(var);
  }
  // Windows variables: %USERNAME%.
  for (std::string_view v : {"%USERNAME%", "%COMPUTERNAME%", "%USERDOMAIN%", "%USERPROFILE%"}) {
    // Windows %NAME% forms are matched case-insensitively anywhere in the word.
    if (lower(w).find(lower(v)) != std::string::npos) return std::string(v);
  }
  return found;
}

// The host a network command talks to: the host of its first URL, else
// its first word that looks like a host name or address.
std::string destination(const ShellCommand& c) {
  // First pass: the host of the first word with a "://" scheme.
  for (size_t k = 1; k < c.words.size(); ++k) {
    const std::string& w = c.words[k];
    size_t scheme = w.find("://");
    if (scheme == std::string::npos) continue;
    size_t h = scheme + 3;
    size_t e = w.find_first_of("/:?#", h);
    std::string host = w.substr(h, e == std::string::npos ? std::string::npos : e - h);
    size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty()) return host;
  }
  // Second pass, from the last word back: words with a dot, no slash and no leading '-'.
  for (size_t k = c.words.size(); k-- > 1;) {
    const std::string& w = c.words[k];
    if (w.starts_with("-") || w.find('.') == std::string::npos || w.find('/') != std::string::npos) continue;
    // A name with data spliced in ends with the host that receives it.
    size_t cut = w.find_last_of(")}");
    // When the last '$' comes after any ')' or '}', the variable name after it is skipped and cut
    // points to its last character.
    size_t var = w.rfind('$');
    if (var != std::string::npos && (cut == std::string::npos || var > cut)) {
      cut = var + 1;
      while (cut < w.size() && (std::isalnum(static_cast<unsigned char>(w[cut])) || w[cut] == '_')) ++cut;
      --cut;
    }
    std::string host = cut == std::string::npos ? w : w.substr(cut + 1);
    size_t dot = host.find('.');
    // After a splice, the label glued to it is also dropped: in "$USER.example.com" cut stops on
    // R, leaving ".example.com", then "example.com"; in "$(id)x.example.com" the label "x" goes,
    // leaving "example.com".
    if (cut != std::string::npos && dot != std::string::npos) host = host.substr(dot);
    while (!host.empty() && host[0] == '.') host.erase(0, 1);
    // A remainder with no dot is not taken as a host, and the search moves to the previous word.
    if (host.find('.') != std::string::npos) return host;
  }
  return "";
}

bool isDecoder(const ShellCommand& c) {
  if (c.words.empty()) return false;
  std::string p = program(c.words[0]);
  // Any openssl command counts as a decoder, with or without a decode flag.
  if (p == "base64" || p == "openssl") return hasFlag(c, {"-d", "--decode", "-D", "-base64"}) || p == "openssl";
  if (p == "xxd") return hasFlag(c, {"-r", "-r -p", "-rp"});
  if (p == "certutil") return hasFlag(c, {"-decode", "-decodehex"});
  return false;
}

bool runsCode(const ShellCommand& c) {
  if (c.words.empty()) return false;
  std::string p = program(c.words[0]);
  // Shells and PowerShell always run code, whatever their arguments.
  if (oneOf(std::string_view(p), kShells) || p == "cmd" || p == "powershell" || p == "pwsh" || p == "iex" ||
      p == "invoke-expression")
    return true;
  // An interpreter reading its program from the pipe.
  return oneOf(std::string_view(p), kInterpreters) &&
         (c.words.size() == 1 || c.words[1] == "-" || (c.words.size() == 2 && c.words[1].starts_with("-")));
}

bool isDownload(const ShellCommand& c) {
  if (c.words.empty()) return false;
  std::string p = program(c.words[0]);
  if (p == "curl" || p == "wget" || p == "invoke-webrequest" || p == "iwr" || p == "fetch" || p == "aria2c")
    return true;
  std::string all;
  for (const std::string& w : c.words) all += lower(w) + " ";
  return all.find("downloadstring") != std::string::npos || all.find("downloadfile") != std::string::npos ||
         (p == "certutil" && all.find("-urlcache") != std::string::npos) ||
         (p == "bitsadmin" && all.find("/transfer") != std::string::npos);
}

// A word that is an address: a URL, or a host and path written without a
// scheme (wget 198.51.100.7/x), which wget and curl take as http.
std::string urlWord(const std::string& w) {
  // A word with a scheme is returned unchanged.
  if (w.find("://") != std::string::npos) return w;
  size_t slash = w.find('/');
  // A host part is needed: there must be a slash, and it may not be the first character; options
  // never count.
  if (w.starts_with("-") || slash == std::string::npos || slash == 0) return "";
  std::string_view host(w.data(), slash);
  if (host.find('.') == std::string_view::npos || host.starts_with(".") ||
      !std::all_of(host.begin(), host.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':';
      }))
    return "";
  size_t dot = host.find_last_of('.');
  // Without a port, find returns npos, and substr takes the rest of the host.
  std::string_view tld = host.substr(dot + 1, host.find(':', dot) - dot - 1);
  // A file name (lib.tar/x) is no host: the last label is a top-level domain or a number.
  bool number = !tld.empty() && std::all_of(tld.begin(), tld.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
  bool domain = tld.size() >= 2 && std::all_of(tld.begin(), tld.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
  if (!number && !domain) return "";
  // A last label that is a common file extension means a file name, so "lib.tar/x" is rejected.
  for (std::string_view ext : {"js", "sh", "json", "tar", "gz", "tgz", "zip", "txt", "md", "py", "exe", "dll", "so"}) {
    if (tld == ext) return "";
  }
  return "http://" + w;
}

// Where a download writes to: -o FILE, -O FILE, --output FILE, or for wget
// without -O the last part of its URL.
std::string downloadTarget(const ShellCommand& c) {
  // Expects at least one word; callers only reach it for commands that isDownload accepted.
  std::string p = program(c.words[0]);
  // An explicit output option wins, and the word after it is returned as written.
  for (size_t k = 1; k + 1 < c.words.size(); ++k) {
    const std::string& w = c.words[k];
    if (w == "-o" || w == "--output" || w == "-OutFile" || w == "-outfile" || (p == "wget" && w == "-O") ||
        (p == "curl" && w == "-O"))
      return c.words[k + 1];
  }
  // Otherwise, wget and curl with a remote-name flag save under the URL's last path part, found
  // from the last URL-like word back.
  if (p == "wget" || (p == "curl" && hasFlag(c, {"-O", "-LO", "-sLO", "-fsSLO", "-Lo"}))) {
    // wget -P DIR saves into DIR.
    std::string dir;
    for (size_t k = 1; p == "wget" && k + 1 < c.words.size(); ++k) {
      if (c.words[k] == "-P" || c.words[k] == "--directory-prefix") dir = c.words[k + 1];
    }
    for (size_t k = c.words.size(); k-- > 1;) {
      const std::string w = urlWord(c.words[k]);
      // The word after -P is a directory, not the URL.
      if (w.empty() || (k > 0 && (c.words[k - 1] == "-P" || c.words[k - 1] == "--directory-prefix"))) continue;
      size_t slash = w.find_last_of('/');
      std::string name = w.substr(slash + 1);
      size_t q = name.find('?');
      if (q != std::string::npos) name.resize(q);
      if (!name.empty()) return dir.empty() ? name : dir + (dir.ends_with("/") ? "" : "/") + name;
    }
  }
  return "";
}

// Drops directories so a saved file and a later run of it match by name: "./run.sh" and
// "/tmp/run.sh" both give "run.sh".
std::string baseName(std::string_view w) {
  size_t slash = w.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? w : w.substr(slash + 1));
}

// Why a download is refused wherever it points, or nothing: it comes from
// a raw IP address or a paste, tunnel or webhook service, its address is
// decoded at run time, it lands in the temporary directory or the user's
// home, or it runs out of sight.
std::string refusedDownload(const ShellCommand& c) {
  // URL checks come first, for each URL-like word in order, before the save location and the
  // background checks.
  for (size_t k = 1; k < c.words.size(); ++k) {
    const std::string w = urlWord(c.words[k]);
    if (w.empty()) continue;
    // An address with a base64 or xxd substitution in it is built at run time.
    if (w.find("$(") != std::string::npos && (w.find("base64") != std::string::npos || w.find("xxd") != std::string::npos))
      return "from an address decoded at run time";
    FileFacts probe;
    // ClassifyString runs on a scratch FileFacts, so only the evidence it records for this URL is
    // read here.
    ClassifyString(w, 0, probe);
    if (const Evidence* e = probe.First(Fact::kRawIpUrl)) return "from a raw IP address (" + e->detail + ")";
    if (const Evidence* e = probe.First(Fact::kExfilHost)) return "from a paste, tunnel or webhook service (" + e->detail + ")";
  }
  // The save path is lowered for the comparison, but the message quotes it as written.
  std::string target = lower(downloadTarget(c));
  for (std::string_view dir : {"/tmp/", "/var/tmp/", "/dev/shm/", "~/", "$home/", "${home}/", "%temp%", "%tmp%",
                               "%appdata%", "$tmpdir", "%userprofile%"}) {
    if (target.starts_with(dir)) return "into " + downloadTarget(c);
  }
  // Only when nothing else applied: a download that runs detached or in the background.
  if (c.detached || c.background) return "in the background";
  return "";
}

// Evidence is placed at the command's offset: the start of its first word in the outermost text,
// or the wrapper's offset for commands found inside a wrapper's script.
void add(FileFacts& out, Fact f, const ShellCommand& c, std::string detail) {
  out.evidence.push_back({f, c.offset, std::move(detail)});
}

}  // namespace

bool IsDesktopProgram(std::string_view word) {
  static constexpr std::array<std::string_view, 15> kDesktop = {
      "calc",  "mspaint", "notepad",    "wordpad", "magnify", "osk",        "snippingtool", "gnome-calculator",
      "kcalc", "xcalc",   "galculator", "gedit",   "xeyes",   "calculator", "textedit"};
  // Matched on program(), so paths and Windows extensions are ignored: "C:\\Windows\\notepad.exe"
  // counts.
  return oneOf(std::string_view(program(word)), kDesktop);
}

// Decodes standard base64 and then UTF-16LE text, returning empty when the input has a character
// outside the alphabet (blanks included) or a character needs a non-zero high byte.
std::string DecodePowerShell(std::string_view b64) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      // Padding ends the input, and leftover bits are dropped.
      break;
    } else {
      return {};
    }
    // Every 6-bit value is appended, and each time 8 bits are ready a byte is taken from the top
    // of them; the bits above fall out of the 32-bit word, so it cannot overflow in a way that
    // matters.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // UTF-16LE: keep the low bytes of ASCII characters.
  std::string text;
  // Bytes come in pairs; an odd last byte is ignored. Example: "YQBiAA==" gives the bytes
  // 'a',0,'b',0, so the text is "ab".
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i + 1] != 0) return {};
    text += bytes[i];
  }
  return text;
}

std::vector<ShellCommand> SplitShell(std::string_view text, int depth) {
  // Top-level reading starts at base 0, so offsets are positions in text.
  std::vector<ShellCommand> read = Reader(text, depth, 0).Run();
  std::vector<ShellCommand> out;
  for (ShellCommand& c : read) {
    // The wrapper stays in the output next to what it runs, so checks see both "sudo curl x" and
    // "curl x".
    std::vector<ShellCommand> inner = unwrap(c, depth);
    out.push_back(std::move(c));
    for (ShellCommand& i : inner) {
      // A wrapper's command may itself be a wrapper: nohup sh -c "...".
      std::vector<ShellCommand> deeper = unwrap(i, depth + 1);
      out.push_back(std::move(i));
      for (ShellCommand& d : deeper) out.push_back(std::move(d));
    }
  }
  return out;
}

// Records evidence in out, in command order; inlineCode, when given, receives the code of each
// node -e style command.
void AnalyzeShellCommands(std::string_view text, FileFacts& out, std::vector<std::string>* inlineCode) {
  std::vector<ShellCommand> cmds = SplitShell(text);
  // Only the first 2000 commands are analyzed.
  if (cmds.size() > 2000) cmds.resize(2000);  // a script, not a program: the rest adds nothing
  // Base names of files that a download saved, so a later run of one can be reported.
  std::set<std::string> downloaded;       // files a download wrote
  // Assigned names whose values carry host data, e.g. U -> "the output of whoami".
  std::map<std::string, std::string> vars;  // NAME -> what it holds about the host
  // fifo and catcher may come from any commands in the script; both are checked after the loop.
  bool fifo = false, catcher = false;
  // Values as written, substituted into later commands' words.
  std::map<std::string, std::string> values;  // NAME -> what was assigned, as written
  for (size_t n = 0; n < cmds.size(); ++n) {
    // $NAME of an earlier assignment stands for its value.
    if (!values.empty()) {
      for (std::string& w : cmds[n].words) {
        for (const auto& [name, value] : values) {
          // The braced form is tried first, and for each name only its first occurrence in a word
          // is replaced.
          for (const std::string& ref : {"${" + name + "}", "$" + name}) {
            size_t at = w.find(ref);
            if (at == std::string::npos) continue;
            size_t after = at + ref.size();
            // "$HOME" inside "$HOMEDIR" is left alone because a name character follows it.
            if (ref[1] != '{' && after < w.size() && (std::isalnum(static_cast<unsigned char>(w[after])) || w[after] == '_'))
              continue;
            w.replace(at, ref.size(), value);
            break;
          }
        }
      }
    }
    const ShellCommand& c = cmds[n];
    // A command made only of NAME=VALUE words (names start with a letter) is an assignment: it is
    // stored and not analyzed as a program.
    if (!c.words.empty() && std::all_of(c.words.begin(), c.words.end(), [](const std::string& w) {
          size_t eq = w.find('=');
          return eq != std::string::npos && eq > 0 && std::isalpha(static_cast<unsigned char>(w[0])) &&
                 std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                             [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
        })) {
      for (const std::string& w : c.words) {
        std::string name = w.substr(0, w.find('='));
        // A later assignment to the same name overwrites the stored value.
        values[name] = w.substr(name.size() + 1);
        // Host data in the value is remembered, so a network command that uses $NAME later is
        // reported.
        std::string held = hostData(values[name]);
        if (!held.empty()) vars[name] = held;
      }
      continue;
    }
    // A command with only redirections can only open a socket; nothing else below applies.
    if (c.words.empty()) {
      for (const auto& [op, target] : c.redirects) {
        if (target.find("/dev/tcp/") != std::string::npos || target.find("/dev/udp/") != std::string::npos)
          add(out, Fact::kSocketWrite, c, "opens a network socket (/dev/tcp)");
      }
      continue;
    }
    const std::string p = program(c.words[0]);
    // Sockets through /dev/tcp, in words or redirections.
    for (const auto& [op, target] : c.redirects) {
      if (target.find("/dev/tcp/") != std::string::npos || target.find("/dev/udp/") != std::string::npos) {
        // A shell, or any program given -i, redirected to /dev/tcp is an interactive session on a
        // socket; any other program only writes to it.
        if (oneOf(std::string_view(p), kShells) || hasFlag(c, {"-i"}))
          add(out, Fact::kReverseShell, c, "opens an interactive shell on a network socket (/dev/tcp)");
        else
          add(out, Fact::kSocketWrite, c, "writes " + p + "'s output to a network socket (/dev/tcp)");
      }
    }
    for (const std::string& w : c.words) {
      // A /dev/tcp path in a word counts, except under echo, which only prints it.
      if ((w.find("/dev/tcp/") != std::string::npos || w.find("/dev/udp/") != std::string::npos) && p != "echo")
        add(out, Fact::kSocketWrite, c, "opens a network socket through /dev/tcp");
    }
    if (p == "nc" || p == "ncat" || p == "netcat") {
      // Any netcat counts toward the named-pipe check, with or without a shell flag.
      catcher = true;
      for (size_t k = 1; k < c.words.size(); ++k) {
        const std::string& w = c.words[k];
        // Besides the long forms, a short option cluster of up to five characters holding 'e'
        // counts when the next word's program contains "sh": "nc -lve /bin/sh" matches.
        if (w == "-e" || w == "-c" || w == "--exec" || w == "--sh-exec" || w == "--lua-exec" ||
            (w.starts_with("-") && !w.starts_with("--") && w.find('e') != std::string::npos && w.size() <= 5 &&
             k + 1 < c.words.size() && program(c.words[k + 1]).find("sh") != std::string::npos)) {
          add(out, Fact::kReverseShell, c, "hands a shell to a network connection (" + p + " " + w + ")");
          break;
        }
      }
    }
    if (p == "socat") {
      for (const std::string& w : c.words) {
        std::string l = lower(w);
        if (l.starts_with("exec:") || l.starts_with("system:")) {
          add(out, Fact::kReverseShell, c, "hands a program to a network connection (socat " + l.substr(0, l.find(':')) + ")");
          break;
        }
      }
    }
    if (p == "mkfifo" || p == "mknod") fifo = true;
    // Only the first inline-code flag of an interpreter is examined (the break below).
    if (oneOf(std::string_view(p), kInterpreters) || p == "python3" ) {
      for (size_t k = 1; k + 1 < c.words.size(); ++k) {
        const std::string& f = c.words[k];
        if (f != "-c" && f != "-e" && f != "-r" && f != "--eval" && f != "-p" && f != "--print") continue;
        const std::string& code = c.words[k + 1];
        // Node code is also handed to the caller for its own analysis.
        if ((p == "node" || p == "nodejs") && inlineCode) {
          inlineCode->push_back(code);
        }
        std::string l = lower(code);
        bool socket = l.find("socket") != std::string::npos || l.find("net.connect") != std::string::npos ||
                      l.find("createconnection") != std::string::npos;
        bool shell = l.find("/bin/sh") != std::string::npos || l.find("/bin/bash") != std::string::npos ||
                     l.find("pty.spawn") != std::string::npos || l.find("dup2") != std::string::npos ||
                     l.find("cmd.exe") != std::string::npos;
        // Both a socket word and a shell word must be in the code; either alone adds nothing.
        if (socket && shell) add(out, Fact::kReverseShell, c, "opens a shell on a network socket (" + p + ")");
        break;
      }
    }
    // Network tools carrying host data, directly or through a variable.
    bool net = oneOf(std::string_view(p), kNetTools) || p == "iwr" || p == "invoke-restmethod";
    // Looks for host data in a network command's arguments, stopping at the first argument that
    // has some.
    if (net) {
      std::string what;
      for (size_t k = 1; k < c.words.size() && what.empty(); ++k) {
        const std::string& w = c.words[k];
        // Where a download is saved and the files that configure it are not sent.
        static constexpr std::array<std::string_view, 14> kLocal = {
            "-o", "--output", "-O", "-P", "--directory-prefix", "--cacert", "-K", "--config",
            "--cert", "-E", "--key", "-c", "--cookie-jar", "--output-document"};
        // The argument right after a local-file option is skipped, as is an option=value form of
        // one, because those files are written or read locally, not sent.
        if (oneOf(std::string_view(c.words[k - 1]), kLocal) || w.starts_with("--output=") ||
            w.starts_with("--directory-prefix=") || w.starts_with("--output-document="))
          continue;
        // Direct host data is tried first, then remembered variables, then file uploads.
        what = hostData(w);
        if (what.empty()) {
          for (const auto& [name, held] : vars) {
            if (w.find("$" + name) != std::string::npos || w.find("${" + name + "}") != std::string::npos) {
              what = held;
              break;
            }
          }
        }
        // curl -d @file, -F x=@file, -T file: uploads a file.
        if (what.empty() && k > 0 &&
            (c.words[k - 1] == "-d" || c.words[k - 1] == "--data" || c.words[k - 1] == "--data-binary" ||
             c.words[k - 1] == "-F" || c.words[k - 1] == "--form") &&
            w.find('@') != std::string::npos && w.find("@-") == std::string::npos) {
          what = "file contents (" + w.substr(w.find('@') + 1, 60) + ")";
        }
        // For -T the whole word is the file being uploaded.
        if (what.empty() && k > 0 && (c.words[k - 1] == "-T" || c.words[k - 1] == "--upload-file"))
          what = "file contents (" + w.substr(0, 60) + ")";
      }
      // Fed by a pipe from a command that prints host data.
      if (what.empty() && c.pipedIn && n > 0 && !cmds[n - 1].words.empty()) {
        // The previous list entry is taken as the pipe's source, and uname is left out because its
        // output is often only the platform.
        std::string prev = program(cmds[n - 1].words[0]);
        if (oneOf(std::string_view(prev), kIdentityCommands) && prev != "uname")
          what = "the output of " + prev;
      }
      // The message names the destination when one is found, otherwise the tool.
      if (!what.empty()) {
        std::string to = destination(c);
        add(out, Fact::kShellSend, c,
            what + (to.empty() ? " with " + p : " to " + to) );
      }
    }
    // Download and run: piped into a shell, or saved and run later.
    if (isDownload(c)) {
      // The reason, if any, comes from refusedDownload; a download without one is not reported
      // here.
      std::string why = refusedDownload(c);
      if (!why.empty()) add(out, Fact::kShellFetch, c, "downloads with " + p + " " + why);
      std::string target = downloadTarget(c);
      // The saved name is remembered even when the download raised nothing, so running it later is
      // still caught.
      if (!target.empty()) downloaded.insert(baseName(target));
      // The command right after this one in the list must be the code runner it pipes into.
      if (c.pipedOut && n + 1 < cmds.size() && runsCode(cmds[n + 1]))
        add(out, Fact::kShellDropper, c, "downloads a script and pipes it into " + program(cmds[n + 1].words[0]));
    }
    // Catches "sh <(curl x)" or "./run $(wget -O- x)": a runner whose argument starts with a
    // substitution that downloads.
    if (runsCode(c) || c.words[0].starts_with("./") || p == "chmod" || p == "start") {
      for (const std::string& w : c.words) {
        if (w.starts_with("$(") || w.starts_with("<(")) {
          std::string l = lower(w);
          if (l.find("curl") != std::string::npos || l.find("wget") != std::string::npos)
            add(out, Fact::kShellDropper, c, "runs a script it downloads (" + p + ")");
        }
      }
    }
    // Running a saved file directly: its base name matches the first word, and the command is not
    // itself a download.
    if (!downloaded.empty() && downloaded.count(baseName(c.words[0])) != 0 && !isDownload(c)) {
      add(out, Fact::kShellDropper, c, "downloads a program and runs it (" + baseName(c.words[0]) + ")");
    } else if (!downloaded.empty()) {
      // Otherwise a runner, an interpreter or an opener given a saved file as an argument.
      bool runs = c.words[0].starts_with("./") || runsCode(c) || oneOf(std::string_view(p), kInterpreters) ||
                  p == "start" || p == "open";
      // For "./x" the scan starts at the first word too.
      size_t from = c.words[0].starts_with("./") ? 0 : 1;
      for (size_t k = from; runs && k < c.words.size(); ++k) {
        if (downloaded.count(baseName(c.words[k])) != 0) {
          add(out, Fact::kShellDropper, c, "downloads a program and runs it (" + baseName(c.words[k]) + ")");
          break;
        }
      }
    }
    // Code run through a system program that loads libraries or scripts:
    // rundll32 x,Entry, regsvr32 /i:URL, mshta, the script hosts. Opening
    // a URL through rundll32's URL handler is a desktop launch.
    if (p == "rundll32" || p == "regsvr32" || p == "mshta" || p == "cscript" || p == "wscript") {
      // Words are lowered and joined so the handler name is found in any case and in any word.
      std::string all;
      for (const std::string& w : c.words) all += lower(w) + " ";
      if (all.find("filprotocolhandler") != std::string::npos || all.find("fileprotocolhandler") != std::string::npos) {
        add(out, Fact::kDesktopLaunch, c, "opens " + c.words.back().substr(0, 60) + " with " + p);
      } else if (c.words.size() > 1) {
        std::string args;
        for (size_t k = 1; k < c.words.size(); ++k) args += (k > 1 ? " " : "") + c.words[k];
        // Only the first 80 characters of the arguments go into the message.
        add(out, Fact::kSystemProxy, c, "runs code through " + p + " (" + args.substr(0, 80) + ")");
      }
    }
    // Decode and run.
    if (isDecoder(c) && c.pipedOut && n + 1 < cmds.size() && runsCode(cmds[n + 1]))
      add(out, Fact::kShellDecodeRun, c, "decodes " + p + " data and pipes it into " + program(cmds[n + 1].words[0]));
    // An argument starting with a decoding substitution runs decoded data: "eval $(echo ... |
    // base64 -d)".
    if (p == "eval" || runsCode(c)) {
      for (size_t k = 1; k < c.words.size(); ++k) {
        std::string l = lower(c.words[k]);
        if (l.starts_with("$(") && (l.find("base64 -d") != std::string::npos || l.find("base64 --decode") != std::string::npos ||
                                    l.find("xxd -r") != std::string::npos))
          add(out, Fact::kShellDecodeRun, c, "runs decoded data (" + p + ")");
      }
    }
    // Options are compared case-sensitively, so several spellings are listed.
    if ((p == "powershell" || p == "pwsh") && hasFlag(c, {"-enc", "-e", "-EncodedCommand", "-ec", "-Enc"}))
      add(out, Fact::kShellDecodeRun, c, "runs an encoded PowerShell command");
    // Destruction and hostility.
    if (p == "rm" || p == "del" || p == "rmdir" || p == "rd" || p == "remove-item") {
      // Any short option cluster holding 'r' (lowered, so -R and -fr too) or a long recursive flag
      // makes the delete recursive.
      bool recursive = false;
      for (size_t k = 1; k < c.words.size(); ++k) {
        std::string l = lower(c.words[k]);
        if ((l.starts_with("-") && !l.starts_with("--") && l.find('r') != std::string::npos) || l == "--recursive" ||
            l == "/s" || l == "-recurse")
          recursive = true;
      }
      for (size_t k = 1; recursive && k < c.words.size(); ++k) {
        if (wholeTree(c.words[k])) {
          add(out, Fact::kDestructive, c, "deletes " + (c.words[k].starts_with("/") && c.words[k].size() <= 2 ? std::string("the whole file system") : "the user's home directory"));
          break;
        }
      }
    }
    // init is reported only for runlevels 0 and 6.
    if (p == "shutdown" || p == "reboot" || p == "halt" || p == "poweroff" ||
        (p == "init" && c.words.size() > 1 && (c.words[1] == "0" || c.words[1] == "6")) ||
        (p == "systemctl" && c.words.size() > 1 && (c.words[1] == "poweroff" || c.words[1] == "reboot" || c.words[1] == "halt")))
      add(out, Fact::kDestructive, c, "shuts down or restarts the machine (" + p + ")");
    // dd counts only when it writes to a device path.
    if (p == "mkfs" || p.starts_with("mkfs.") || (p == "dd" && std::any_of(c.words.begin(), c.words.end(), [](const std::string& w) { return w.starts_with("of=/dev/"); })))
      add(out, Fact::kDestructive, c, "overwrites a disk (" + p + ")");
    if (p == "useradd" || p == "adduser" || p == "usermod" || p == "chpasswd" || (p == "net" && c.words.size() > 1 && lower(c.words[1]) == "user"))
      add(out, Fact::kDestructive, c, "changes the system's user accounts (" + p + ")");
    // Every crontab call except listing is treated as installing one.
    if (p == "crontab" && !hasFlag(c, {"-l"}))
      add(out, Fact::kPersistence, c, "installs a crontab");
    if (p == "schtasks" && hasFlag(c, {"/create", "/Create", "/CREATE"}))
      add(out, Fact::kPersistence, c, "creates a scheduled task");
    if (p == "systemctl" && hasFlag(c, {"enable"}))
      add(out, Fact::kPersistence, c, "enables a system service");
    // Only writing operators (any op containing '>') to shell start-up files, cron, authorized
    // keys or rc.local count.
    for (const auto& [op, target] : c.redirects) {
      std::string l = lower(target);
      if ((op.find('>') != std::string::npos) &&
          (l.ends_with("/.bashrc") || l.ends_with("/.zshrc") || l.ends_with("/.profile") || l.ends_with("/.bash_profile") ||
           l.find("/etc/cron") != std::string::npos || l.find("/etc/profile") != std::string::npos ||
           l.find("/.ssh/authorized_keys") != std::string::npos || l.find("/etc/rc.local") != std::string::npos))
        add(out, Fact::kPersistence, c, "writes to " + target.substr(0, 60));
    }
    // Desktop programs opened at install time.
    if ((p == "xdg-open" || p == "open" || p == "explorer" || (p == "start" && !c.detached)) && c.words.size() > 1 &&
        !c.words[1].starts_with("/"))
      add(out, Fact::kDesktopLaunch, c, "opens " + c.words.back().substr(0, 60) + " with " + p);
    else if (IsDesktopProgram(p))
      add(out, Fact::kDesktopLaunch, c, "starts " + p);
    // Out of sight: detached, or its output thrown away while in the background.
    bool discarded = false;
    // Any redirection to /dev/null or NUL, compared in lower case, counts as discarding output.
    for (const auto& [op, target] : c.redirects) {
      if (lower(target) == "/dev/null" || lower(target) == "nul") discarded = true;
    }
    // A detached command is always reported; a background one only with its output discarded, or
    // as the last command when it runs code.
    if (c.detached || (c.background && discarded))
      add(out, Fact::kDetached, c, "starts " + p + (c.detached ? " detached" : " in the background") +
                                       (discarded ? " with its output discarded" : ""));
    else if (c.background && n + 1 == cmds.size() && (runsCode(c) || oneOf(std::string_view(p), kInterpreters)))
      add(out, Fact::kDetached, c, "leaves " + p + " running in the background");
    // Code installed from a URL at install time.
    if ((p == "npm" || p == "yarn" || p == "pnpm") && c.words.size() > 2 &&
        (c.words[1] == "install" || c.words[1] == "i" || c.words[1] == "add")) {
      // The first URL or git package argument is reported, and then the search stops.
      for (size_t k = 2; k < c.words.size(); ++k) {
        const std::string& w = c.words[k];
        if (w.starts_with("http://") || w.starts_with("https://") || w.starts_with("git+") || w.starts_with("git://")) {
          add(out, Fact::kUrlInstall, c, "installs a package from " + w.substr(0, 80));
          break;
        }
      }
    }
    // For pip, any argument with a scheme counts.
    if ((p == "pip" || p == "pip3") && c.words.size() > 2 && c.words[1] == "install") {
      for (size_t k = 2; k < c.words.size(); ++k) {
        if (c.words[k].find("://") != std::string::npos) {
          add(out, Fact::kUrlInstall, c, "installs a package from " + c.words[k].substr(0, 80));
          break;
        }
      }
    }
  }
  // Needs both a named pipe and a netcat anywhere in the script; the evidence is placed at the
  // first mkfifo or mknod.
  if (fifo && catcher) {
    for (const ShellCommand& c : cmds) {
      if (!c.words.empty() && (program(c.words[0]) == "mkfifo" || program(c.words[0]) == "mknod")) {
        add(out, Fact::kReverseShell, c, "joins a shell to a network connection through a named pipe");
        break;
      }
    }
  }
  // A fork bomb: a function that pipes into itself in the background.
  for (size_t at = text.find("(){"); at != std::string_view::npos; at = text.find("(){", at + 3)) {
    // Scans the raw text rather than the commands: the function name runs from the last blank, ';'
    // or newline before "(){" up to it.
    size_t b = text.find_last_of(" ;\n", at);
    std::string_view name = text.substr(b == std::string_view::npos ? 0 : b + 1, at - (b == std::string_view::npos ? 0 : b + 1));
    if (name.empty()) continue;
    std::string self = std::string(name) + "|" + std::string(name) + "&";
    // Only the first 40 characters from "(){" are searched, with blanks removed: ":(){ :|:& };:"
    // gives name ":" and body "(){:|:&};:", which contains ":|:&".
    std::string body(text.substr(at, 40));
    body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
    if (body.find(self) != std::string::npos) {
      // The offset is the position of "(){" in text, and only the first fork bomb is reported.
      out.evidence.push_back({Fact::kDestructive, static_cast<uint32_t>(at), "defines a fork bomb"});
      break;
    }
  }
}

}  // namespace quenlatch::precise
