/*
 * Turns per-file facts into a package Judgement: Judge first builds a synthetic package.json file
 * from the manifest's install scripts and URL dependencies, then that file and every scanned file
 * are run against each catalogue rule that applies to them. A rule fires when all its needed facts
 * are present and its predicate, if any, accepts the context. Verdicts collects the firings,
 * keeping one signal per rule and a capped list of findings, and Finish sums the signals'
 * severities into the score.
 */
#include "precise/judge.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "precise/catalogue.h"

namespace quenlatch::precise {
namespace {

class Verdicts {
 public:
  // Records that a rule fired in a file, at the evidence's place.
  void Fire(const std::string& rule, int64_t severity, const std::string& message, const std::string& file,
            const Evidence* at) {
    auto it = best_.find(rule);
    // On equal severity the first message stays, since only a strictly higher severity replaces
    // it.
    if (it == best_.end() || it->second.severity < severity) best_[rule] = {rule, message, severity};
    // Past 20 findings a rule still counts toward its signal but adds no more places.
    if (findings_[rule].size() >= kMaxFindingsPerRule) return;
    types::Finding f{rule, message, severity, file, 1, 1, ""};
    if (at != nullptr) f.line = at->line, f.column = at->column, f.excerpt = at->excerpt;
    findings_[rule].push_back(std::move(f));
  }

  Judgement Finish() {
    Judgement j;
    for (auto& [rule, signal] : best_) {
      j.signals.push_back(signal);
      // The score adds each rule once, at its highest severity, however many findings it has.
      j.score += signal.severity;
      for (types::Finding& f : findings_[rule]) j.findings.push_back(std::move(f));
    }
    // best_ is a map, so signals arrive in rule-id order; the stable sorts keep that order among
    // equal severities.
    std::stable_sort(j.signals.begin(), j.signals.end(),
                     [](const types::Signal& a, const types::Signal& b) { return a.severity > b.severity; });
    std::stable_sort(
        j.findings.begin(), j.findings.end(),
        [](const types::Finding& a, const types::Finding& b) { return a.severity > b.severity; });
    return j;
  }

 private:
  static constexpr size_t kMaxFindingsPerRule = 20;
  std::map<std::string, types::Signal> best_;
  std::map<std::string, std::vector<types::Finding>> findings_;
};

// kLoaded rules cover code that runs without a caller choosing to: install-time files, or any file
// of a bare package; kLibrary rules cover only the rest.
bool applies(When when, bool installTime, bool bare) {
  switch (when) {
    case When::kAnyTime:
      return true;
    case When::kInstallTime:
      return installTime;
    case When::kLoaded:
      return installTime || bare;
    case When::kLibrary:
      return !installTime && !bare;
  }
  return false;
}

std::string sentence(std::string_view message, const std::string& detail, bool installTime) {
  std::string out;
  for (size_t i = 0; i < message.size(); ++i) {
    // The skips of 7 and 5 plus the loop's own increment pass over the 8-character {detail} and
    // 6-character {when}; e.g. "sends {detail}{when}" with detail "os.hostname" at install time
    // becomes "sends os.hostname at install time".
    if (message.substr(i).starts_with("{detail}")) {
      out += detail;
      i += 7;
    } else if (message.substr(i).starts_with("{when}")) {
      if (installTime) out += " at install time";
      i += 5;
    } else {
      out += message[i];
    }
  }
  return out;
}

void judgeFile(const JudgedFile& jf, bool bare, Verdicts& v) {
  for (const Rule& rule : Catalogue()) {
    if (!applies(rule.when, jf.installTime, bare)) continue;
    bool all = true;
    for (Fact f : rule.needs) {
      // kNone entries only pad the needs list and are never required.
      if (f != Fact::kNone && !jf.facts.Has(f)) all = false;
    }
    if (!all) continue;
    // The finding points at the first evidence of the rule's first need, and that evidence's
    // detail fills the sentence unless the predicate changes at, also or detail.
    RuleContext c{jf.facts, jf.installTime, bare, jf.facts.First(rule.needs[0]), nullptr, ""};
    c.detail = c.at->detail;
    if (rule.predicate != nullptr && !rule.predicate(c)) continue;
    std::string message = sentence(rule.message, c.detail, jf.installTime);
    v.Fire(std::string(rule.id), rule.severity, message, jf.rel, c.at);
    // A second place, such as a flow's sink, gets its own finding with the same message.
    if (c.also != nullptr) v.Fire(std::string(rule.id), rule.severity, message, jf.rel, c.also);
  }
}

}  // namespace

Judgement Judge(const Manifest& manifest, const std::vector<JudgedFile>& files, bool bare) {
  Verdicts v;
  JudgedFile declared{"package.json", false, {}};
  for (const auto& [hook, command] : manifest.installScripts) {
    declared.facts.evidence.push_back({Fact::kInstallHook, 0, hook + " script: " + command.substr(0, 120)});
    // node README.md: code kept under a name that says it is none.
    for (const std::string& file : ParseCommand(command).nodeFiles) {
      std::string lower = file;
      // Extensions are matched case-insensitively, so README.MD counts as well.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (std::string_view ext : {".md", ".txt", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".css", ".html",
                                   ".log", ".ttf", ".woff", ".woff2"}) {
        if (lower.ends_with(ext)) {
          declared.facts.evidence.push_back({Fact::kDisguisedScript, 0, file});
          break;
        }
      }
    }
  }
  for (const auto& [name, url] : manifest.urlDependencies) {
    FileFacts probe;
    ClassifyString(url, 0, probe);
    // Only plain-http URLs, or ones in which ClassifyString finds a public raw IP, are recorded;
    // https to a named host is not.
    if (url.starts_with("http://") || probe.Has(Fact::kRawIpUrl))
      declared.facts.evidence.push_back({Fact::kUrlDependency, 0, name + " from " + url});
  }
  for (Evidence& e : declared.facts.evidence) e.line = 1, e.column = 1;
  // Index must follow the last push, since evidence added after it is not seen by Has and First.
  declared.facts.Index();
  // The manifest is judged with installTime and bare both false, so rules needing install-time or
  // bare context do not apply to it.
  judgeFile(declared, false, v);
  for (const JudgedFile& jf : files) judgeFile(jf, bare, v);
  return v.Finish();
}

}  // namespace quenlatch::precise
