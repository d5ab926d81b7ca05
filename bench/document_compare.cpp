// The experiment behind docs/trust.md: reading the facts the trust signals
// need from a package document with the project's own JSON decoder against
// simdjson's on-demand reader. Makes a registry-shaped document of the size
// asked (MB), then times, for each reader, the first read (a fresh parser)
// and repeated reads (the parser kept), and checks that both found the same
// facts. Not part of the build: bench/document_compare.sh compiles it
// against Debian's libsimdjson-dev.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "trust/facts.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlatch::trust::Facts;
using quenlatch::trust::Release;

// Writes the document through the project's own writer: a "versions" object keyed by release, then
// "time" with one timestamp per release, then "dist-tags" whose "latest" is the last release made.
// Releases are added until the running estimate reaches targetBytes, so the result runs somewhat
// over it.
std::string makeDocument(size_t targetBytes) {
  quenlatch::json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String("big");
  w.Key("versions");
  w.BeginObject();
  std::vector<std::string> versions;
  size_t approx = 0;
  for (int i = 0; approx < targetBytes; ++i) {
    // Each index gives a distinct version: i = 1234 yields 1.23.4 (1234 / 1000, 123 % 100, 1234 %
    // 10).
    const std::string v = std::to_string(i / 1000) + "." + std::to_string(i / 10 % 100) + "." + std::to_string(i % 10);
    versions.push_back(v);
    // Size before this release, so the estimate below counts only what this release added.
    const size_t before = w.str().size();
    w.Key(v);
    w.BeginObject();
    for (const char* k : {"name", "version", "description", "main", "license"}) {
      w.Key(k);
      w.String(std::string(k) == "version" ? v : "a package used to measure reading documents");
    }
    w.Key("scripts");
    w.BeginObject();
    w.Key("test");
    w.String("node test.js");
    // Every seventh release (0, 7, 14, ...) carries a postinstall script, which the readers count
    // as an install script.
    if (i % 7 == 0) {
      w.Key("postinstall");
      w.String("node setup.js");
    }
    w.EndObject();
    w.Key("dependencies");
    w.BeginObject();
    for (int d = 0; d < 12; ++d) {
      w.Key("dependency-number-" + std::to_string(d));
      w.String("^" + std::to_string(d) + ".2.3");
    }
    w.EndObject();
    w.Key("_npmUser");
    w.BeginObject();
    w.Key("name");
    // Every thirteenth release has a different publisher, so the publisher facts vary between
    // releases.
    w.String(i % 13 == 0 ? "bob" : "alice");
    w.Key("email");
    w.String("someone@example.org");
    w.EndObject();
    w.Key("dist");
    w.BeginObject();
    w.Key("shasum");
    w.String("0123456789abcdef0123456789abcdef01234567");
    w.Key("integrity");
    w.String("sha512-" + std::string(86, 'A') + "==");
    w.Key("tarball");
    w.String("https://registry.example/big/-/big-" + v + ".tgz");
    // Even releases get an attestation with a provenance object, the only thing the readers check
    // for provenance.
    if (i % 2 == 0) {
      w.Key("attestations");
      w.BeginObject();
      w.Key("url");
      w.String("https://registry.example/-/npm/v1/attestations/big@" + v);
      w.Key("provenance");
      w.BeginObject();
      w.Key("predicateType");
      w.String("https://slsa.dev/provenance/v1");
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    // The release's own bytes plus a fixed 40; the loop ends once this sum reaches targetBytes.
    approx += w.str().size() - before + 40;
  }
  w.EndObject();
  w.Key("time");
  w.BeginObject();
  for (size_t i = 0; i < versions.size(); ++i) {
    w.Key(versions[i]);
    // Minutes run from 10 to 59, so they always take two digits: i = 57 gives 00:17.
    w.String("2024-01-01T00:" + std::to_string(10 + i % 50) + ":00.000Z");
  }
  w.EndObject();
  w.Key("dist-tags");
  w.BeginObject();
  w.Key("latest");
  w.String(versions.back());
  w.EndObject();
  w.EndObject();
  return w.take();
}

using quenlatch::json::Value;
using Kind = Value::Kind;

// Returns null on a non-object; the scan does not stop at the first match, so with a duplicated
// key the last one wins.
const Value* member(const Value& v, std::string_view key) {
  if (v.kind != Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const quenlatch::json::Member& m : v.members)
    if (m.key == key) found = &m.value;
  return found;
}

// Takes a possibly null pointer; only a string with at least one character counts.
bool nonEmpty(const Value* v) { return v && v->kind == Kind::kString && !v->text.empty(); }

// The facts as the project's own decoder reads them: the whole document
// into its tree, then the few members looked up.
bool ownFacts(std::string_view text, Facts& f) {
  auto doc = quenlatch::json::Parse(text);
  // A document that is not an object yields no facts; main ignores the result and compares
  // whatever was put.
  if (!doc || doc->kind != Kind::kObject) return false;
  if (const Value* versions = member(*doc, "versions")) {
    for (const auto& m : versions->members) {
      Release r;
      r.version = m.key;
      const Value* flag = member(m.value, "hasInstallScript");
      // A true hasInstallScript flag or any non-empty preinstall, install or postinstall script
      // marks the release.
      r.installScript = flag && flag->kind == Kind::kBool && flag->boolean;
      if (const Value* scripts = member(m.value, "scripts"))
        for (const char* n : {"preinstall", "install", "postinstall"}) r.installScript |= nonEmpty(member(*scripts, n));
      const Value* user = member(m.value, "_npmUser");
      const Value* name = user ? member(*user, "name") : nullptr;
      if (nonEmpty(name)) r.publisher = name->text;
      const Value* dist = member(m.value, "dist");
      const Value* att = dist ? member(*dist, "attestations") : nullptr;
      const Value* prov = att ? member(*att, "provenance") : nullptr;
      // Provenance needs dist.attestations.provenance to be an object; any other kind leaves it
      // false.
      r.provenance = prov && prov->kind == Kind::kObject;
      f.Put(std::move(r));
    }
  }
  if (const Value* times = member(*doc, "time")) {
    // Set whenever a time member exists, even an empty one; timestamps for versions not put above
    // are dropped.
    f.hasTimes = true;
    for (const auto& m : times->members)
      if (Release* r = f.Find(m.key); r && m.value.kind == Kind::kString)
        r->published = quenlatch::trust::ParseTime(m.value.text);
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
std::pair<double, double> timeIt(F&& once, int repeats) {
  // The first call gets true and is timed apart, then repeats calls get false; the figure returned
  // for them is the median, runs[2] of five sorted.
  Clock::time_point t0 = Clock::now();
  once(true);
  const double first = ms(Clock::now() - t0);
  std::vector<double> runs;
  for (int i = 0; i < repeats; ++i) {
    t0 = Clock::now();
    once(false);
    runs.push_back(ms(Clock::now() - t0));
  }
  std::sort(runs.begin(), runs.end());
  return {first, runs[runs.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // Size in MB (default 5) and repeat count (default 5) come from the arguments; 5 MB becomes 5 <<
  // 20 = 5242880 target bytes.
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string doc = makeDocument(mb << 20);
  Facts mine, theirs;
  auto own = timeIt(
      [&](bool) {
        // Reset on each run so releases are not put twice into the same facts.
        mine = Facts{};
        ownFacts(doc, mine);
      },
      repeats);
  // ReadFacts keeps one parser per thread: the first read sizes it.
  auto simd = timeIt(
      [&](bool) {
        auto f = quenlatch::trust::ReadFacts(doc);
        // A failed read leaves empty facts, which then match only if the own decoder also found
        // none.
        theirs = f ? std::move(*f) : Facts{};
      },
      repeats);
  // Facts agree when the counts match and every release of ours is found in theirs with equal
  // install script, publisher, provenance and publish time.
  bool same = mine.releases.size() == theirs.releases.size();
  for (const Release& r : mine.releases) {
    const Release* o = theirs.Find(r.version);
    if (!o || o->installScript != r.installScript || o->publisher != r.publisher || o->provenance != r.provenance ||
        o->published != r.published)
      same = false;
  }
  std::printf("document %.1f MB, %zu releases, same facts: %s\n", doc.size() / 1048576.0, mine.releases.size(),
              same ? "yes" : "NO");
  std::printf("own decoder:  first %8.1f ms   repeated %8.1f ms   %7.1f MB/s\n", own.first, own.second,
              doc.size() / 1048576.0 / (own.second / 1000));
  std::printf("simdjson:     first %8.1f ms   repeated %8.1f ms   %7.1f MB/s\n", simd.first, simd.second,
              doc.size() / 1048576.0 / (simd.second / 1000));
  std::printf("ratio own/simdjson: first %.1fx, repeated %.1fx\n", own.first / simd.first, own.second / simd.second);
  // Exit status 1 when the readers disagree.
  return same ? 0 : 1;
}
