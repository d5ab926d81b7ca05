#include "precise/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/path.h"
#include "engine/decision.h"
#include "precise/judge.h"
#include "precise/lexer.h"
#include "precise/manifest.h"
#include "precise/walk.h"

namespace quenlatch::precise {
namespace {

constexpr size_t kExcerptBytes = 160;

FileFacts analyze(const std::string& text, bool shell) {
  FileFacts facts = shell ? AnalyzeShell(text) : AnalyzeScript(text);
  LineIndex lines(text);
  for (Evidence& e : facts.evidence) {
    Position p = lines.At(e.offset);
    e.line = p.line;
    e.column = p.column;
    e.excerpt = std::string(lines.LineText(e.offset, kExcerptBytes));
  }
  return facts;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class PackageScan {
 public:
  PackageScan(std::string root, int64_t workers, std::chrono::steady_clock::time_point deadline)
      : root_(std::move(root)), workers_(workers < 1 ? 4 : workers), deadline_(deadline) {}

  Outcome Run() {
    if (late()) return Outcome{{}, {}, 0, "", true};
    bool dir = isDir(root_);
    std::string manifestText;
    if (dir && ReadCapped(root_ + "/package.json", kMaxFileBytes, manifestText))
      manifest_ = ReadManifest(manifestText);
    WalkOptions opts;
    opts.enterNodeModules = !InsideNodeModules(root_) || !manifest_.bundled.empty();
    sources_ = WalkSources(root_, opts);
    analyzeAll();
    if (dir && !expired_) installTime();
    Judgement j = Judge(manifest_, files_);
    Outcome out{std::move(j.signals), std::move(j.findings), j.score, "", expired_};
    out.status = std::string(engine::Classify(out.score));
    return out;
  }

 private:
  // Whether the deadline has passed; the outcome then says so.
  bool late() {
    if (std::chrono::steady_clock::now() <= deadline_) return false;
    expired_ = true;
    return true;
  }

  void analyzeAll() {
    files_.resize(sources_.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      // Kept between packages, up to a megabyte: growing a buffer clears
      // its new bytes first.
      thread_local std::string text;
      for (size_t i = next++; i < sources_.size(); i = next++) {
        const SourceFile& s = sources_[i];
        files_[i].rel = s.rel;
        if (path::Base(s.path) == "package.json") continue;
        if (late()) break;
        int64_t left = budget_.fetch_sub(kMaxFileBytes);
        if (left <= 0) continue;
        if (!ReadCapped(s.path, std::min<int64_t>(kMaxFileBytes, left), text)) continue;
        budget_ += kMaxFileBytes - static_cast<int64_t>(text.size());
        files_[i].facts = analyze(text, s.shell);
      }
      if (text.capacity() > (1 << 20)) text = {};
    };
    size_t n = std::min<size_t>(static_cast<size_t>(workers_), std::max<size_t>(1, sources_.size() / 8));
    std::vector<std::thread> threads;
    for (size_t k = 1; k < n; ++k) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
  }

  // Marks what npm runs on install, following local requires from there.
  void installTime() {
    std::map<std::string, size_t> byRel;
    for (size_t i = 0; i < files_.size(); ++i) byRel[files_[i].rel] = i;
    std::vector<size_t> queue;
    auto mark = [&](const std::string& rel) {
      std::string clean = path::Clean(rel);
      for (const std::string& c :
           {clean, clean + ".js", clean + ".cjs", clean + ".mjs", clean + "/index.js"}) {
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
      files_.push_back({clean, true, analyze(text, !clean.ends_with("js"))});
      byRel[clean] = files_.size() - 1;
      queue.push_back(files_.size() - 1);
    };
    for (const auto& [hook, command] : manifest_.installScripts) {
      files_.push_back({"package.json", true, analyze(command, true)});
      CommandTargets targets = ParseCommand(command);
      for (const std::string& code : targets.inlineCode) {
        files_.push_back({"package.json", true, analyze(code, false)});
        queue.push_back(files_.size() - 1);
      }
      for (const std::string& f : targets.files) mark(f);
    }
    while (!queue.empty()) {
      size_t i = queue.back();
      queue.pop_back();
      std::string dir = path::Dir(files_[i].rel);
      std::vector<std::string> specs = files_[i].facts.localRequires;
      for (const std::string& specifier : specs) mark(path::Join(dir, specifier));
    }
  }

  std::string root_;
  int64_t workers_;
  Manifest manifest_;
  std::vector<SourceFile> sources_;
  std::vector<JudgedFile> files_;
  std::atomic<int64_t> budget_{kMaxPackageBytes};
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> expired_{false};
};

}  // namespace

Outcome ScanPackage(const std::string& root, int64_t workers,
                    std::chrono::steady_clock::time_point deadline) {
  return PackageScan(root, workers, deadline).Run();
}

}  // namespace quenlatch::precise
