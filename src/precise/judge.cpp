#include "precise/judge.h"

#include <algorithm>
#include <map>

namespace quenlatch::precise {
namespace {

class Verdicts {
 public:
  // Records that a rule fired in a file, at the evidence's place.
  void Fire(const std::string& rule, int64_t severity, const std::string& message, const std::string& file,
            const Evidence* at) {
    auto it = best_.find(rule);
    if (it == best_.end() || it->second.severity < severity) best_[rule] = {rule, message, severity};
    if (findings_[rule].size() >= kMaxFindingsPerRule) return;
    types::Finding f{rule, message, severity, file, 1, 1, ""};
    if (at != nullptr) f.line = at->line, f.column = at->column, f.excerpt = at->excerpt;
    findings_[rule].push_back(std::move(f));
  }

  Judgement Finish() {
    Judgement j;
    for (auto& [rule, signal] : best_) {
      j.signals.push_back(signal);
      j.score += signal.severity;
      for (types::Finding& f : findings_[rule]) j.findings.push_back(std::move(f));
    }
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

std::string details(const FileFacts& f, Fact kind, size_t max = 3) {
  std::vector<std::string> seen;
  for (const Evidence& e : f.evidence) {
    if (e.fact != kind || std::find(seen.begin(), seen.end(), e.detail) != seen.end()) continue;
    seen.push_back(e.detail);
    if (seen.size() == max) break;
  }
  std::string out;
  for (const std::string& s : seen) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Collection and sending count together only when they sit close: in a
// bundle of a megabyte, an environment read and a URL are far apart.
constexpr uint32_t kNear = 4096;

bool near(const Evidence& a, const Evidence& b) {
  return (a.offset > b.offset ? a.offset - b.offset : b.offset - a.offset) <= kNear;
}

const Evidence* nearest(const FileFacts& f, Fact kind, const Evidence& to) {
  for (const Evidence& e : f.evidence) {
    if (e.fact == kind && near(e, to)) return &e;
  }
  return nullptr;
}

// Where data collected at a place goes, strongest destination first.
const Evidence* destination(const FileFacts& f, const Evidence& from) {
  for (Fact k : {Fact::kExfilHost, Fact::kRawIpUrl, Fact::kNetSend, Fact::kLiteralUrl}) {
    if (const Evidence* e = nearest(f, k, from)) return e;
  }
  return nullptr;
}

struct Collection {
  std::string what;
  const Evidence* at = nullptr;
  const Evidence* to = nullptr;
};

// The first place where a file gathers host identity, the environment or
// credentials and has somewhere to send them.
Collection collection(const FileFacts& f, bool installTime) {
  for (const Evidence& e : f.evidence) {
    std::string what;
    if (e.fact == Fact::kEnvDump) {
      what = "the whole environment";
    } else if (e.fact == Fact::kCredPath && nearest(f, Fact::kFsRead, e)) {
      what = "credential files (" + e.detail + ")";
    } else if (e.fact == Fact::kHostInfo) {
      std::vector<std::string_view> kinds;
      for (const Evidence& o : f.evidence) {
        if (o.fact == Fact::kHostInfo && near(o, e) &&
            std::find(kinds.begin(), kinds.end(), o.detail) == kinds.end()) {
          kinds.push_back(o.detail);
        }
      }
      if (kinds.size() < 2 && !installTime) continue;
      what = "host information (";
      for (size_t k = 0; k < kinds.size() && k < 4; ++k) what += (k ? ", " : "") + std::string(kinds[k]);
      what += ")";
    } else {
      continue;
    }
    if (const Evidence* to = destination(f, e)) return {what, &e, to};
  }
  return {};
}

void judgeFile(const JudgedFile& jf, Verdicts& v) {
  const FileFacts& f = jf.facts;
  const std::string& file = jf.rel;
  bool it = jf.installTime;
  std::string when = it ? " at install time" : "";

  if (Collection c = collection(f, it); c.at != nullptr) {
    v.Fire("Exfiltration", 90, "sends " + c.what + " to " + c.to->detail + when, file, c.at);
  }
  if (const Evidence* e = f.First(Fact::kExfilHost)) {
    bool active = it || f.Has(Fact::kNetSend) || f.Has(Fact::kHostInfo) || f.Has(Fact::kEnvRead) ||
                  f.Has(Fact::kEnvDump) || f.Has(Fact::kExec);
    v.Fire("ExfilService", active ? 80 : 50,
           "talks to an exfiltration or interaction service (" + e->detail + ")" + when, file, e);
  }
  if (const Evidence* e = f.First(Fact::kRawIpUrl);
      e && (it || f.Has(Fact::kNetSend) || f.Has(Fact::kExec))) {
    v.Fire("RawIpEndpoint", 80, "contacts a hard-coded public IP address (" + e->detail + ")" + when, file,
           e);
  }
  if (const Evidence* e = f.First(Fact::kPacked)) {
    v.Fire("DecodeAndRun", 85, "evaluates a packed self-extracting script", file, e);
  } else if (const Evidence* e = f.First(Fact::kDecodeEval)) {
    v.Fire("DecodeAndRun", 85, "runs " + e->detail + " as code through " + details(f, Fact::kEval, 1) + when,
           file, e);
  }
  if (const Evidence* e = f.First(Fact::kShellDropper)) {
    v.Fire("Dropper", 90, "downloads and runs a program (shell command)" + when, file, e);
  } else if (const Evidence* e = f.First(Fact::kShellDownload); e && it) {
    v.Fire("Dropper", 60, "downloads with a shell command at install time", file, e);
  }
  if (f.Has(Fact::kNetSend) && f.Has(Fact::kFsWrite) && (f.Has(Fact::kExec) || f.Has(Fact::kChmod)) &&
      f.Has(Fact::kTempDir) && f.Has(Fact::kChmod)) {
    v.Fire("Dropper", 80, "downloads into the temporary directory, marks executable and runs" + when, file,
           f.First(Fact::kChmod));
  }
  if (const Evidence* e = f.First(Fact::kObfuscator)) {
    v.Fire("ObfuscatorOutput", 75, "carries obfuscator output (" + details(f, Fact::kObfuscator) + ")", file,
           e);
  }
  if (const Evidence* e = f.First(Fact::kXorDecode); e && f.Has(Fact::kBoolNumbers)) {
    v.Fire("ObfuscatorOutput", 75, "decodes data with a repeating-key XOR in coerced-boolean arithmetic",
           file, e);
  }
  if (const Evidence* e = f.First(Fact::kHiddenApi)) {
    v.Fire("HiddenApi", 75, "reaches " + details(f, Fact::kHiddenApi) + " through a computed name", file, e);
  }
  if (const Evidence* e = f.First(Fact::kEncodedName)) {
    v.Fire("EncodedName", 75, "hides \"" + e->detail + "\" in an encoded literal", file, e);
  }
  if (const Evidence* e = f.First(Fact::kGlobalByCall);
      e && (f.Has(Fact::kCharShift) || f.Has(Fact::kDecode) || f.Has(Fact::kEncodedName))) {
    v.Fire("DecodedGlobalCall", 75, "calls a global whose name is decoded at run time", file, e);
  }
  if (const Evidence* e = f.First(Fact::kPreload)) {
    v.Fire("LibraryPreload", 75, "injects a library through the dynamic linker's preload variable", file, e);
  }
  for (const Evidence& e : f.evidence) {
    // A library at a fixed path, handed to something named for injection.
    if (e.fact != Fact::kDllPath || e.detail.find_first_of("/\\") == std::string::npos) continue;
    if (const Evidence* call = nearest(f, Fact::kInjectCall, e)) {
      v.Fire("LibraryInjection", 75, "injects a Windows library (" + e.detail + ") with " + call->detail,
             file, &e);
      break;
    }
  }
  if (const Evidence* e = f.First(Fact::kHiddenTempFile); e && f.Has(Fact::kFsWrite) && f.Has(Fact::kExec)) {
    v.Fire("HiddenDrop", 75, "writes a hidden file into the temporary directory and runs a program", file, e);
  }
  if (const Evidence* e = f.First(Fact::kSilentSpawn)) {
    v.Fire("SilentProcess", it ? 80 : 70, "starts a detached process with its output discarded" + when, file,
           e);
  }
  for (const Evidence& e : f.evidence) {
    if (e.fact == Fact::kEnvDump && e.detail == "serialized") {
      v.Fire("EnvironmentDump", 70, "serializes the whole environment", file, &e);
      break;
    }
  }
  if (const Evidence* e = f.First(Fact::kPublish);
      e && f.Has(Fact::kExec) && (f.Has(Fact::kManifestWrite) || f.Has(Fact::kCredPath))) {
    v.Fire("SelfPublish", 85, "rewrites its manifest and publishes packages from code", file, e);
  }
  if (const Evidence* e = f.First(Fact::kHiddenCode)) {
    v.Fire("HiddenCode", 40, "hides code behind a long run of blanks", file, e);
  }
  if (it) {
    if (const Evidence* e = f.First(Fact::kNetSend)) {
      v.Fire("InstallNetwork", 30, "makes network requests at install time (" + e->detail + ")", file, e);
    }
    if (const Evidence* e = f.First(Fact::kEval))
      v.Fire("InstallEval", 30, "evaluates code at install time", file, e);
  }
}

}  // namespace

Judgement Judge(const Manifest& manifest, const std::vector<JudgedFile>& files) {
  Verdicts v;
  for (const auto& [hook, command] : manifest.installScripts) {
    v.Fire("InstallScript", 20, "runs a " + hook + " script: " + command.substr(0, 120), "package.json",
           nullptr);
  }
  for (const auto& [name, url] : manifest.urlDependencies) {
    FileFacts probe;
    ClassifyString(url, 0, probe);
    bool plain = url.starts_with("http://") || probe.Has(Fact::kRawIpUrl);
    if (plain)
      v.Fire("UrlDependency", 75, "fetches dependency " + name + " from " + url, "package.json", nullptr);
  }
  for (const JudgedFile& jf : files) judgeFile(jf, v);
  return v.Finish();
}

}  // namespace quenlatch::precise
