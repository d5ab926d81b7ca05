/*
 * Reads a package.json into a Manifest, and splits a shell command into the things it runs.
 * ReadManifest parses the text with json::Parse and picks members out by linear lookup. A text
 * that does not parse, or is not an object, yields an empty Manifest. ParseCommand first breaks
 * the command into words with words(), where each run of ;, |, & becomes a single ";" word. It
 * then reads only the word that starts each command, with the words after it, to collect files,
 * inline code, script names and directories installed as packages.
 */
#include "precise/manifest.h"

#include "json/value.h"

namespace quenlatch::precise {
namespace {

// Returns the first member with the key, so a later duplicate of it is never seen; null when no
// member matches.
const json::Value* memberOf(const json::Value& v, std::string_view key) {
  for (const json::Member& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool urlSpec(std::string_view specifier) {
  return specifier.starts_with("http://") || specifier.starts_with("https://") ||
         specifier.starts_with("ftp://");
}

// Words of a command line, with quotes removed; operators are words too.
std::vector<std::string> words(std::string_view s) {
  // A quoted run joins the current word without its quotes, so a"b c"d gives the one word "ab cd".
  // Inside double quotes a backslash takes the next byte as it is; single quotes have no escapes.
  // An unterminated quote runs to the end of the text.
  std::vector<std::string> out;
  std::string cur;
  // Set once a word has begun, even by an empty quoted run, so '' still gives an empty word.
  bool have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      size_t end = i + 1;
      std::string q;
      while (end < s.size() && s[end] != c) {
        if (c == '"' && s[end] == '\\' && end + 1 < s.size()) ++end;
        q += s[end++];
      }
      cur += q;
      have = true;
      i = end;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == ';' || c == '|' || c == '&') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      // Every operator becomes the word ";", so "a && b" gives a, ;, b. Only one following | or &
      // is swallowed, so "||" and "&&" each give a single ";".
      out.emplace_back(1, ';');
      if (i + 1 < s.size() && (s[i + 1] == '|' || s[i + 1] == '&')) ++i;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

bool isNode(const std::string& w) {
  return w == "node" || w == "nodejs" || w.ends_with("/node") || w == "node.exe";
}

}  // namespace

Manifest ReadManifest(std::string_view text) {
  Manifest m;
  Result<json::Value> doc = json::Parse(text);
  if (!doc || doc->kind != json::Value::Kind::kObject) return m;
  if (const json::Value* scripts = memberOf(*doc, "scripts")) {
    for (const json::Member& s : scripts->members) {
      if (s.value.kind == json::Value::Kind::kString) m.scripts.emplace_back(s.key, s.value.text);
    }
    for (const char* hook : {"preinstall", "install", "postinstall"}) {
      const json::Value* cmd = memberOf(*scripts, hook);
      if (cmd && cmd->kind == json::Value::Kind::kString && !cmd->text.empty())
        m.installScripts.emplace_back(hook, cmd->text);
    }
  }
  if (const json::Value* main = memberOf(*doc, "main"); main && main->kind == json::Value::Kind::kString)
    m.main = main->text;
  for (const char* field : {"dependencies", "optionalDependencies", "devDependencies", "peerDependencies"}) {
    const json::Value* deps = memberOf(*doc, field);
    if (!deps) continue;
    for (const json::Member& d : deps->members) {
      if (d.value.kind == json::Value::Kind::kString && urlSpec(d.value.text))
        m.urlDependencies.emplace_back(d.key, d.value.text);
      if (d.value.kind == json::Value::Kind::kString && d.value.text.starts_with("file:")) {
        // Strips "file:", so "file:./x" keeps "./x". Absolute paths and those starting with ".."
        // are dropped, and the rest stays as written.
        std::string dir = d.value.text.substr(5);
        if (!dir.empty() && dir[0] != '/' && !dir.starts_with("..")) m.localPackages.push_back(dir);
      }
    }
  }
  for (const char* field : {"bundleDependencies", "bundledDependencies"}) {
    const json::Value* b = memberOf(*doc, field);
    if (!b) continue;
    for (const json::Value& e : b->elements) {
      if (e.kind == json::Value::Kind::kString) m.bundled.push_back(e.text);
    }
    // bundleDependencies: true is recorded as the single name "*".
    if (b->kind == json::Value::Kind::kBool && b->boolean) m.bundled.push_back("*");
  }
  return m;
}

CommandTargets ParseCommand(std::string_view command) {
  CommandTargets t;
  std::vector<std::string> w = words(command);
  std::string cwd;  // where an earlier cd of the line went
  for (size_t i = 0; i < w.size(); ++i) {
    // Only the first word of each command is tested; its arguments are read from there. cwd is
    // kept for every later command of the line.
    bool start = i == 0 || w[i - 1] == ";";
    if (!start) continue;
    if (w[i] == "cd" && i + 1 < w.size() && w[i + 1] != ";") {
      cwd = w[i + 1];
      continue;
    }
    // cd x && [sudo] npm install: the directory is installed as a package.
    size_t p = w[i] == "sudo" ? i + 1 : i;
    if (!cwd.empty() && p + 1 < w.size() && (w[p] == "npm" || w[p] == "yarn" || w[p] == "pnpm") &&
        (w[p + 1] == "install" || w[p + 1] == "i" || w[p + 1] == "ci")) {
      bool named = false;
      // named becomes true when any argument is not an option. So "cd sub && npm i --production"
      // records "sub", while "cd sub && npm install lodash" records nothing.
      for (size_t j = p + 2; j < w.size() && w[j] != ";"; ++j) named = named || !w[j].starts_with("-");
      if (!named) t.packages.push_back(cwd);
      continue;
    }
    if (isNode(w[i])) {
      // The first argument that is not an option is taken as the script, and only that one. With
      // -e or -p, the next word is the inline code instead.
      for (size_t j = i + 1; j < w.size() && w[j] != ";"; ++j) {
        if (w[j] == "-e" || w[j] == "--eval" || w[j] == "-p" || w[j] == "--print") {
          if (j + 1 < w.size()) t.inlineCode.push_back(w[j + 1]);
          break;
        }
        if (w[j].starts_with("-")) continue;
        t.files.push_back(w[j]);
        t.nodeFiles.push_back(w[j]);
        break;
      }
    } else if ((w[i] == "sh" || w[i] == "bash") && i + 1 < w.size() && !w[i + 1].starts_with("-")) {
      t.files.push_back(w[i + 1]);
    } else if ((w[i] == "npm" || w[i] == "pnpm") && i + 2 < w.size() && (w[i + 1] == "run" || w[i + 1] == "run-script")) {
      t.scripts.push_back(w[i + 2]);
    } else if (w[i] == "yarn" && i + 1 < w.size() && !w[i + 1].starts_with("-")) {
      // Both "yarn X" and "yarn run X" name the script X.
      t.scripts.push_back(w[i + 1] == "run" && i + 2 < w.size() ? w[i + 2] : w[i + 1]);
    } else if (w[i].starts_with("./") || w[i].ends_with(".sh") || w[i].ends_with(".js")) {
      t.files.push_back(w[i]);
    } else {
      // A runner's script: forever start x.js, start /B node x.js.
      for (size_t j = i + 1; j < w.size() && w[j] != ";"; ++j) {
        if (w[j].ends_with(".js") || w[j].ends_with(".cjs") || w[j].ends_with(".mjs") || w[j].ends_with(".sh")) {
          t.files.push_back(w[j]);
          break;
        }
      }
    }
  }
  return t;
}

}  // namespace quenlatch::precise
