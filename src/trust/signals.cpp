/*
 * Weighs one release against the trust settings. Assess finds the release and checks its age. If
 * any history signal is on, it then builds a History of the releases ordered before it. Next it
 * runs the script, provenance, publisher and version-jump checks in that order. Each check appends
 * through add, which drops a signal whose action is off. Finally decide turns the collected
 * signals into a refusal: either the first blocking signal, or a warned new publisher paired with
 * a warned script or provenance signal.
 */
#include "trust/signals.h"

#include <algorithm>

#include "config/duration.h"
#include "feed/semver.h"

namespace quenlatch::trust {
namespace {

constexpr int64_t kNanosPerMilli = 1000000;
// Used for both the gap above the highest earlier major and the threshold for a first release.
constexpr int64_t kJump = 10;  // majors between a release and every earlier one

bool before(const Release& a, const Release& b) {
  // Publish times decide when both are known. Otherwise versions decide. Versions that cannot be
  // compared count as equal, so neither is before the other.
  if (a.published && b.published) return *a.published < *b.published;
  return feed::CompareVersions(a.version, b.version).value_or(0) < 0;
}

// The major version, or nothing for a text that is not a version.
std::optional<int64_t> major(std::string_view v) {
  // A leading v or = is allowed. Accumulation stops once m reaches 1000000000, so a longer digit
  // run leaves a digit where a dot is required and gives nothing. A bare "7" is major 7.
  if (!v.empty() && (v[0] == 'v' || v[0] == '=')) v.remove_prefix(1);
  int64_t m = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && m < 1000000000; ++i) m = m * 10 + (v[i] - '0');
  if (i == 0 || (i < v.size() && v[i] != '.')) return std::nullopt;
  return m;
}

struct History {
  std::vector<const Release*> earlier;  // oldest first
  // The release ordered just before the weighed one, or null for a first release.
  const Release* previous() const { return earlier.empty() ? nullptr : earlier.back(); }
};

History historyOf(const Facts& facts, const Release& r) {
  History h;
  // Each call scans every release and sorts the result, so it costs O(n log n) per weighed
  // release.
  for (const Release& other : facts.releases)
    if (&other != &r && before(other, r)) h.earlier.push_back(&other);
  std::stable_sort(h.earlier.begin(), h.earlier.end(),
                   [](const Release* a, const Release* b) { return before(*a, *b); });
  return h;
}

void add(Assessment& a, std::string_view name, Action action, std::string sentence) {
  // An off action records nothing, so signals only ever hold warn and block entries.
  if (action == Action::kOff) return;
  a.signals.push_back({name, action, std::move(sentence)});
}

void minAge(Assessment& a, const Release& r, const Settings& s, int64_t now) {
  std::optional<int64_t> age = AgeMillis(r, now);
  // The age signal always blocks whenever a minimum is set. For example, with 72 h, a release
  // 72.01 h old is 259236000 ms, which is at least 259200000 ms, so it passes.
  if (s.minReleaseAge <= 0 || !age || *age >= s.minReleaseAge / kNanosPerMilli) return;
  add(a, kMinReleaseAge, Action::kBlock,
      "published " + FormatAge(std::max<int64_t>(*age, 0) * kNanosPerMilli) + " ago; this proxy requires " +
          FormatAge(s.minReleaseAge));
}

void installScript(Assessment& a, const Release& r, const History& h, const Settings& s) {
  const Release* prev = h.previous();
  // Only the release just before is compared. A first release, or one following a release that
  // already had a script, raises nothing, even if a lower version had none.
  if (!r.installScript || !prev || prev->installScript) return;
  add(a, kNewInstallScript, s.newInstallScript,
      r.version + " adds an install script; " + prev->version + ", published before it, had none");
}

void provenance(Assessment& a, const Release& r, const History& h, const Settings& s) {
  if (r.provenance) return;
  // Searches newest first, so the sentence names the latest earlier release that had an
  // attestation.
  auto it = std::find_if(h.earlier.rbegin(), h.earlier.rend(), [](const Release* e) { return e->provenance; });
  if (it == h.earlier.rend()) return;
  add(a, kProvenanceDrop, s.provenanceDrop,
      r.version + " has no provenance attestation; " + (*it)->version + ", published before it, had one");
}

void publisher(Assessment& a, const Release& r, const History& h, const Settings& s) {
  if (r.publisher.empty()) return;
  bool anyKnown = false;
  for (const Release* e : h.earlier) {
    // Any earlier release by the same publisher clears the signal. If no earlier release names a
    // publisher at all, there is nothing to compare with.
    if (e->publisher == r.publisher) return;
    anyKnown = anyKnown || !e->publisher.empty();
  }
  if (!anyKnown) return;
  add(a, kNewPublisher, s.newPublisher,
      r.version + " was published by " + r.publisher + ", who published no earlier version");
}

void jump(Assessment& a, const Release& r, const History& h, const Settings& s) {
  std::optional<int64_t> m = major(r.version);
  // Only releases that have an install script and a readable major are weighed.
  if (!r.installScript || !m) return;
  std::optional<int64_t> highest;
  for (const Release* e : h.earlier)
    if (std::optional<int64_t> em = major(e->version)) highest = std::max(highest.value_or(0), *em);
  if (!highest) {
    // With no readable earlier majors, a first release at major 10 or more fires. 9.0.0 does not.
    if (*m >= kJump)
      add(a, kVersionJump, s.versionJump,
          "first published as " + r.version + ", a major of " + std::to_string(*m) + ", with an install script");
    return;
  }
  // Measured against the highest earlier major: 1 to 10 is a gap of 9 and passes, while 1 to 99
  // fires.
  if (*m - *highest >= kJump)
    add(a, kVersionJump, s.versionJump,
        r.version + " jumps from major " + std::to_string(*highest) + " to " + std::to_string(*m) +
            " with an install script");
}

void decide(Assessment& a) {
  // The first blocking signal, in the order the checks ran, refuses and names itself.
  for (const Signal& sig : a.signals) {
    if (sig.action != Action::kBlock) continue;
    a.refuse = true;
    a.reason = sig.sentence;
    a.refusedBy = sig.name;
    return;
  }
  // A warned publisher change makes a warned script or provenance change a
  // refusal: together they are how a stolen token looks.
  auto warned = [&](std::string_view name) {
    return std::find_if(a.signals.begin(), a.signals.end(), [&](const Signal& s) { return s.name == name; });
  };
  // No signal blocks by this point, so any signal found is a warning. The script partner is tried
  // before provenance.
  auto pub = warned(kNewPublisher);
  if (pub == a.signals.end()) return;
  for (std::string_view partner : {kNewInstallScript, kProvenanceDrop}) {
    auto other = warned(partner);
    if (other == a.signals.end()) continue;
    a.refuse = true;
    a.reason = other->sentence + "; " + pub->sentence;
    a.refusedBy = other->name;
    return;
  }
}

}  // namespace

std::optional<int64_t> AgeMillis(const Release& r, int64_t nowMillis) {
  if (!r.published) return std::nullopt;
  return nowMillis - *r.published;
}

Assessment Assess(const Facts& facts, std::string_view version, const Settings& settings, int64_t nowMillis) {
  Assessment a;
  const Release* r = facts.Find(version);
  // An unknown version, or settings with nothing on, gives an assessment with no signals and
  // refuse false.
  if (!r || !settings.Active()) return a;
  minAge(a, *r, settings, nowMillis);
  const bool needHistory = settings.newInstallScript != Action::kOff || settings.provenanceDrop != Action::kOff ||
                           settings.newPublisher != Action::kOff || settings.versionJump != Action::kOff;
  // History is built only when a history signal is on, which spares its cost when only the age is
  // checked.
  if (needHistory) {
    const History h = historyOf(facts, *r);
    installScript(a, *r, h, settings);
    provenance(a, *r, h, settings);
    publisher(a, *r, h, settings);
    jump(a, *r, h, settings);
  }
  decide(a);
  return a;
}

}  // namespace quenlatch::trust
