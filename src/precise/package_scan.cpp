/*
 * Scans one package in three steps, so that a batch's workers can share the packages' files.
 * Prepare finds the package root, reads the manifest and lists the sources. It also sizes files_
 * to the sources, so each Analyze call writes only its own slot. Analyze reserves bytes from the
 * package's shared budget, reads one source into the caller's Scratch and analyzes it. It
 * tokenizes into a list taken from the TokenPool and hands the list back afterwards. Finish
 * follows what runs at install time through scripts and local requires, then judges every file.
 * The deadline is checked at each step, and once it has passed expired_ stays set.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/path.h"
#include "engine/decision.h"
#include "precise/lexer.h"
#include "precise/package_scan.h"

namespace quenlatch::precise::detail {
namespace {

constexpr size_t kExcerptBytes = 160;

// Line, column and excerpt are filled only when there is evidence, so files without any skip
// building a LineIndex. Index runs on both paths after the evidence is final, so its lookups match
// the evidence.
FileFacts analyze(std::string_view text, bool shell, TokenList* tokens = nullptr) {
  FileFacts facts = shell ? AnalyzeShell(text) : tokens ? AnalyzeScript(text, *tokens) : AnalyzeScript(text);
  if (facts.evidence.empty()) {
    facts.Index();
    return facts;
  }
  LineIndex lines(text);
  for (Evidence& e : facts.evidence) {
    Position p = lines.At(e.offset);
    e.line = p.line;
    e.column = p.column;
    e.excerpt = std::string(lines.LineText(e.offset, kExcerptBytes));
  }
  facts.Index();
  return facts;
}

bool isDir(const std::string& p) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory is not a directory here.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unpacked tarball: a directory holding nothing but one directory with
// a package.json (npm's package/). That directory is the package, as it is
// when the tarball itself is scanned.
std::string packageRoot(const std::string& dir) {
  // Reading stops at the second entry. The inner directory is returned only when it is the sole
  // entry, is a real directory, and holds a regular package.json; otherwise dir is returned
  // unchanged, also when it cannot be opened.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return dir;
  std::string only;
  int entries = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    only = name;
    if (++entries > 1) break;
  }
  ::closedir(d);
  if (entries != 1) return dir;
  std::string inner = dir + "/" + only;
  struct stat st {};
  if (!isDir(inner) || ::lstat((inner + "/package.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return dir;
  return inner;
}

}  // namespace

// Exactly at the deadline is still in time. expired_ is never cleared once set.
bool PackageScan::late() {
  if (std::chrono::steady_clock::now() <= deadline_) return false;
  expired_ = true;
  return true;
}

bool PackageScan::Prepare() {
  if (late()) return false;
  dir_ = isDir(root_);
  std::string manifestText;
  // The tarball layout is looked for only when the root has no package.json of its own.
  // manifestFound_ is set only when the manifest could be read within the cap.
  if (dir_ && ::access((root_ + "/package.json").c_str(), F_OK) != 0) root_ = packageRoot(root_);
  if (dir_ && ReadCapped(root_ + "/package.json", kMaxFileBytes, manifestText)) {
    manifest_ = ReadManifest(manifestText);
    manifestFound_ = true;
  }
  WalkOptions opts;
  // A package that itself sits inside node_modules has its own node_modules entered only when it
  // bundles dependencies.
  opts.enterNodeModules = !InsideNodeModules(root_) || !manifest_.bundled.empty();
  sources_ = WalkSources(root_, opts);
  files_.resize(sources_.size());
  prepared_ = true;
  return true;
}

void PackageScan::Analyze(size_t i, Scratch& scratch) {
  const SourceFile& s = sources_[i];
  // rel is set before any early return, so that installTime can find every source by name, even
  // skipped ones.
  files_[i].rel = s.rel;
  if (path::Base(s.path) == "package.json") return;
  if (late()) return;
  // A file reserves the most it may take and gives back what it did not
  // take, also when it could not be read: files that fail to open must not
  // use up the package's budget and hide the files after them.
  int64_t left = budget_.fetch_sub(kMaxFileBytes);
  if (left <= 0) {
    budget_ += kMaxFileBytes;
    return;
  }
  bool read = scratch.text.Read(s.path, std::min<int64_t>(kMaxFileBytes, left));
  std::string_view text = read ? scratch.text.Text() : std::string_view();
  // A failed read leaves text empty, so the whole reservation comes back.
  budget_ += kMaxFileBytes - static_cast<int64_t>(text.size());
  if (!read) return;
  if (s.shell) {
    files_[i].facts = analyze(text, true);
    return;
  }
  std::unique_ptr<TokenList> tokens = scratch.tokens.Take(text.size());
  files_[i].facts = analyze(text, false, tokens.get());
  scratch.tokens.Give(std::move(tokens));
}

// A new list is reserved for the biggest file, so it never regrows. Since every list has that
// capacity, lists are compared by touched(), the memory already written. For example, with lists
// at 100, 5000 and 800 tokens and 700 needed, the 800 list is chosen. With 9000 needed, the 5000
// list is chosen. The mutex is held for the whole search.
std::unique_ptr<TokenList> TokenPool::Take(size_t bytes) {
  const size_t tokens = TokensFor(bytes);
  std::lock_guard lock(mu_);
  if (free_.empty()) {
    auto list = std::make_unique<TokenList>();
    list->tokens.reserve(TokensFor(kMaxFileBytes));  // address space only, until written
    return list;
  }
  // The smallest that fits, else the largest, which grows least.
  auto fits = free_.end(), largest = free_.begin();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    size_t room = (*it)->tokens.touched();
    if (room >= tokens && (fits == free_.end() || room < (*fits)->tokens.touched())) fits = it;
    if (room > (*largest)->tokens.touched()) largest = it;
  }
  auto chosen = fits != free_.end() ? fits : largest;
  std::unique_ptr<TokenList> list = std::move(*chosen);
  free_.erase(chosen);
  return list;
}

void TokenPool::Give(std::unique_ptr<TokenList> list) {
  std::lock_guard lock(mu_);
  // The pool never shrinks: every list given back stays until the pool is destroyed.
  free_.push_back(std::move(list));
}

Outcome PackageScan::Finish() {
  // Without Prepare, the outcome is empty and marked expired.
  if (!prepared_) return Outcome{{}, {}, 0, "", true};
  // Install-time following needs a directory, so it is skipped for a single-file root and after
  // the deadline.
  if (dir_ && !expired_) installTime();
  Judgement j = Judge(manifest_, files_, !manifestFound_);
  Outcome out{std::move(j.signals), std::move(j.findings), j.score, "", expired_};
  out.status = engine::RatingWord(engine::Classify(out.score));
  return out;
}

// Marks what npm runs on install, following local requires from there.
void PackageScan::installTime() {
  std::map<std::string, size_t> byRel;
  for (size_t i = 0; i < files_.size(); ++i) byRel[files_[i].rel] = i;
  std::vector<size_t> queue;
  // Tries the name as given, then with .js, .cjs, .mjs, then /index.js, and marks the first source
  // found. A file already marked is not queued again, so require cycles end. A name that matches
  // no source is read from disk and appended as an install-time file. It is analyzed as a script
  // when node runs it or its name ends in "js", and as shell otherwise.
  auto mark = [&](const std::string& rel, bool js = false) {
    std::string clean = path::Clean(rel);
    for (const std::string& c : {clean, clean + ".js", clean + ".cjs", clean + ".mjs", clean + "/index.js"}) {
      auto it = byRel.find(c);
      if (it == byRel.end()) continue;
      if (!files_[it->second].installTime) {
        files_[it->second].installTime = true;
        queue.push_back(it->second);
      }
      return;
    }
    // Not a source by its name (a script without extension): read it anyway.
    std::string text;
    if (clean.starts_with("..") || !ReadCapped(root_ + "/" + clean, kMaxFileBytes, text)) return;
    files_.push_back({clean, true, analyze(text, !js && !clean.ends_with("js"))});
    byRel[clean] = files_.size() - 1;
    queue.push_back(files_.size() - 1);
  };
  // Install hooks, and the package's own scripts they run by name; with
  // the directory they run in, for packages kept inside this one.
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& [hook, command] : manifest_.installScripts) commands.emplace_back("", command);
  std::vector<std::string> nested;
  auto install = [&](const std::string& dir) {
    std::string clean = path::Clean(dir);
    std::string text;
    if (clean.empty() || clean == "." || clean.starts_with("..") || clean.starts_with("/") ||
        std::find(nested.begin(), nested.end(), clean) != nested.end() || nested.size() >= 8 ||
        !ReadCapped(root_ + "/" + clean + "/package.json", kMaxFileBytes, text))
      return;
    nested.push_back(clean);
    JudgedFile hooks{clean + "/package.json", true, {}};
    for (const auto& [hook, command] : ReadManifest(text).installScripts) {
      commands.emplace_back(clean, command);
      hooks.facts.evidence.push_back({Fact::kInstallHook, 0, hook + " script in " + clean + ": " + command.substr(0, 120)});
    }
    for (Evidence& e : hooks.facts.evidence) e.line = 1, e.column = 1;
    hooks.facts.Index();
    files_.push_back(std::move(hooks));
  };
  for (const std::string& dir : manifest_.localPackages) install(dir);
  std::vector<std::string> followed;
  // commands grows inside this loop, from scripts run by name and nested packages' hooks, so it is
  // walked by index and capped at 32. The entry is copied, because emplace_back may reallocate and
  // leave a reference dangling.
  for (size_t c = 0; c < commands.size() && c < 32; ++c) {
    const auto [dir, command] = commands[c];
    const std::string at = dir.empty() ? "package.json" : dir + "/package.json";
    files_.push_back({at, true, analyze(command, true)});
    CommandTargets targets = ParseCommand(command);
    // Inline code is queued so that its requires are followed too.
    for (const std::string& code : targets.inlineCode) {
      files_.push_back({at, true, analyze(code, false)});
      queue.push_back(files_.size() - 1);
    }
    for (const std::string& f : targets.files) {
      bool js = std::find(targets.nodeFiles.begin(), targets.nodeFiles.end(), f) != targets.nodeFiles.end();
      // "." means node runs the package's main, or index.js when none is named.
      mark(path::Join(dir, f == "." ? (manifest_.main.empty() ? "index.js" : manifest_.main) : f), js);
    }
    for (const std::string& p : targets.packages) install(path::Join(dir, p));
    if (!dir.empty()) continue;  // a nested package's scripts by name are its own
    // followed lets each script name run once, so a script that runs itself cannot loop. Every
    // script entry with that name is appended.
    for (const std::string& name : targets.scripts) {
      if (std::find(followed.begin(), followed.end(), name) != followed.end()) continue;
      followed.push_back(name);
      for (const auto& [n, text] : manifest_.scripts) {
        if (n == name) commands.emplace_back("", text);
      }
    }
  }
  while (!queue.empty()) {
    size_t i = queue.back();
    queue.pop_back();
    std::string dir = path::Dir(files_[i].rel);
    // The requires are copied, because mark appends to files_, which may reallocate under a
    // reference. Specifiers resolve against the requiring file's directory.
    std::vector<std::string> specs = files_[i].facts.localRequires;
    for (const std::string& specifier : specs) mark(path::Join(dir, specifier));
  }
}

}  // namespace quenlatch::precise::detail
