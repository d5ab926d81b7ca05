/*
 * Maps the rules behind a judged release's signals to the six capability labels, and compares two
 * releases by the capabilities, install scripts and dependencies that only the later one has.
 * Capabilities reads only the scan's signals. GainsOf calls it for both sides, then compares their
 * manifests, which exist only when a tarball's package.json was read.
 */
#include "audit/gains.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace quenlatch::audit {
namespace {

// Rule → index into kCapabilities, for the standard rules and the precise
// profile's.
const std::map<std::string_view, int>& capabilityOf() {
  // Built once on first use. Several rules share one index: ShellExec and ReverseShell both give
  // 1, child processes. A rule missing from the map counts for nothing.
  static const std::map<std::string_view, int> m = {
      {"NetworkAccess", 0},    {"InstallNetwork", 0},   {"Exfiltration", 0},   {"ExfilService", 0},
      {"RawIpEndpoint", 0},    {"ShellExec", 1},        {"ChildProcess", 1},   {"SilentProcess", 1},
      {"Dropper", 2},          {"HiddenDrop", 2},       {"LibraryInjection", 2}, {"LibraryPreload", 2},
      {"EnvAccess", 3},        {"EnvironmentDump", 3},  {"DynamicEval", 4},    {"InstallEval", 4},
      {"DecodeAndRun", 4},     {"DecodedGlobalCall", 4}, {"Obfuscation", 5},   {"ObfuscatorOutput", 5},
      {"EncodedName", 5},      {"HiddenCode", 5},       {"HiddenApi", 5},
      {"RawSocket", 0},        {"HostDataSent", 0},     {"SuspectDownload", 0}, {"UrlInstall", 0},
      {"ReverseShell", 1},     {"HiddenProcess", 1},    {"DesktopLaunch", 1},  {"Persistence", 2},
      {"Destructive", 2},      {"HostProfiling", 3},
  };
  return m;
}

}  // namespace

std::vector<std::string> Capabilities(const LockedVerdict& v) {
  // One flag per label. Reading the flags rather than the signals gives kCapabilities order with
  // no duplicates, however many signals share a capability.
  bool has[std::size(kCapabilities)] = {};
  // A release that was not judged shows no capability.
  if (v.scan) {
    for (const types::Signal& s : v.scan->signals) {
      auto it = capabilityOf().find(s.rule);
      if (it != capabilityOf().end()) has[it->second] = true;
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kCapabilities); ++i) {
    if (has[i]) out.emplace_back(kCapabilities[i]);
  }
  return out;
}

Gains GainsOf(const LockedVerdict* before, const LockedVerdict& after) {
  Gains g;
  // With no before, had is empty, so every capability of after counts as gained.
  const std::vector<std::string> had = before ? Capabilities(*before) : std::vector<std::string>{};
  for (std::string& c : Capabilities(after)) {
    if (std::find(had.begin(), had.end(), c) == had.end()) g.capabilities.push_back(std::move(c));
  }
  // Without after's manifest, no scripts or dependencies are reported. Without before's manifest,
  // all of after's count as gained.
  if (!after.manifest) return g;
  const TarballManifest* old = before && before->manifest ? &*before->manifest : nullptr;
  // A script counts when its exact (hook, command) pair is absent before, so a changed command
  // under the same hook is a gain.
  for (const auto& script : after.manifest->installScripts) {
    if (!old || std::find(old->installScripts.begin(), old->installScripts.end(), script) == old->installScripts.end())
      g.installScripts.push_back(script);
  }
  for (const std::string& d : after.manifest->dependencies) {
    // binary_search needs old->dependencies sorted, as ReadTarballManifest leaves them.
    if (!old || !std::binary_search(old->dependencies.begin(), old->dependencies.end(), d))
      g.dependencies.push_back(d);
  }
  return g;
}

}  // namespace quenlatch::audit
