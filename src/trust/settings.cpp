/*
 * Parses, combines and prints the trust policy. It is one age plus four actions. The actions are
 * reached by index through actionField. Its table order must match kActionKeys, so that
 * DecodeSettings, EncodeSettings, Describe, Stricter and Tightened all walk the same list in the
 * same order. ParseAge turns a duration text, which may count days, into nanoseconds. FormatAge
 * and ActionName turn values back into text for log lines and for the shared encoding.
 */
#include "trust/settings.h"

#include <algorithm>

#include "base/fs.h"
#include "config/duration.h"
#include "json/decode.h"
#include "json/writer.h"

namespace quenlatch::trust {
namespace {

// A minute in the duration unit of config::kSecond, used by FormatAge to test for whole minutes.
constexpr int64_t kMinute = 60 * config::kSecond;

// Splits a term of an age text: digits and dots form the number, and everything else forms the
// unit.
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The keys of the "trust" object, in the order Describe and
// EncodeSettings list them.
constexpr std::string_view kAgeKey = "min_release_age";
constexpr std::string_view kActionKeys[] = {"new_install_script", "provenance_drop", "new_publisher",
                                            "version_jump"};

Action* actionField(Settings& s, size_t i) {
  // The index must be below std::size(kActionKeys). Position i here is the field that key i names.
  Action* fields[] = {&s.newInstallScript, &s.provenanceDrop, &s.newPublisher, &s.versionJump};
  return fields[i];
}

// The const_cast only lets the const overload share the table. The field is read, never written.
Action actionField(const Settings& s, size_t i) { return *actionField(const_cast<Settings&>(s), i); }

std::optional<Action> parseAction(std::string_view v) {
  // Matching is exact and case-sensitive, so "Block" is not understood.
  if (v == "block") return Action::kBlock;
  if (v == "warn") return Action::kWarn;
  if (v == "off") return Action::kOff;
  return std::nullopt;
}

}  // namespace

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kBlock:
      return "block";
    case Action::kWarn:
      return "warn";
    // Any value other than block or warn prints as off.
    default:
      return "off";
  }
}

bool Settings::Active() const {
  return minReleaseAge > 0 || newInstallScript != Action::kOff || provenanceDrop != Action::kOff ||
         newPublisher != Action::kOff || versionJump != Action::kOff;
}

Settings Stricter(const Settings& a, const Settings& b) {
  Settings s;
  s.minReleaseAge = std::max(a.minReleaseAge, b.minReleaseAge);
  // std::max works per part because the enum orders off below warn below block.
  for (size_t i = 0; i < std::size(kActionKeys); ++i)
    *actionField(s, i) = std::max(actionField(a, i), actionField(b, i));
  return s;
}

std::optional<int64_t> ParseAge(std::string_view text) {
  // One leading plus is allowed. A minus after it is refused, so "-0" and "-1h" give nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '-') return std::nullopt;
  // A bare "0" is the only text accepted without a unit.
  if (text == "0") return 0;
  int64_t total = 0;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && isNumberChar(text[n])) ++n;
    size_t u = n;
    while (u < text.size() && !isNumberChar(text[u])) ++u;
    // Each term is a number followed by a unit. A missing number or unit, as in "10", "d" or
    // "1h0", refuses the whole text.
    if (n == 0 || u == n) return std::nullopt;
    const std::string_view number = text.substr(0, n);
    const std::string_view unit = text.substr(n, u - n);
    std::optional<int64_t> term;
    // Days are read as hours and multiplied by 24, so "1.5d" becomes ParseDuration("1.5h") times
    // 24, which is 36 h. The division guard refuses overflow: "200000d" is 200000 h, and 200000 h
    // in nanoseconds is above INT64_MAX / 24.
    if (unit == "d") {
      std::optional<int64_t> hours = config::ParseDuration(std::string(number) + "h");
      if (hours && *hours <= INT64_MAX / 24) term = *hours * 24;
    } else {
      // Other units are handed to the duration parser together with their number, so "3 d" reaches
      // it as one term and is refused there.
      term = config::ParseDuration(text.substr(0, u));
    }
    // The running sum is checked before each addition, so "1d12h" adds 24 h and then 12 h only
    // while the total fits.
    if (!term || *term > INT64_MAX - total) return std::nullopt;
    total += *term;
    text.remove_prefix(u);
  }
  return total;
}

// For example, 90 min is over an hour and not whole hours, but it is whole minutes, so it prints
// "90 min". Five hours plus a fraction of a second is not whole minutes, so it prints "5 h" with
// the rest cut off.
std::string FormatAge(int64_t ns) {
  // Whole hours read best; a requirement such as 90m keeps its minutes.
  if (ns >= config::kHour && (ns % config::kHour == 0 || ns % kMinute != 0))
    return std::to_string(ns / config::kHour) + " h";
  if (ns >= kMinute) return std::to_string(ns / kMinute) + " min";
  // Below a minute, whole seconds are printed, truncated.
  return std::to_string(ns / config::kSecond) + " s";
}

SettingsConfig DecodeSettings(const json::Value& doc) {
  SettingsConfig out;
  if (doc.kind != json::Value::Kind::kObject) return out;
  const json::Value* trust = nullptr;
  for (const json::Member& m : doc.members)
    if (json::KeyMatches(m.key, "trust")) trust = &m.value;
  // A later "trust" key replaces an earlier one. present is true even when the value is null.
  out.present = trust != nullptr;
  if (!trust || trust->kind == json::Value::Kind::kNull) return out;
  if (trust->kind != json::Value::Kind::kObject) {
    out.problems.push_back("config: trust ignored: not an object");
    return out;
  }
  for (const json::Member& m : trust->members) {
    // A null member is skipped and leaves any earlier value in place.
    if (m.value.kind == json::Value::Kind::kNull) continue;
    const bool text = m.value.kind == json::Value::Kind::kString;
    if (json::KeyMatches(m.key, kAgeKey)) {
      std::optional<int64_t> age = text ? ParseAge(m.value.text) : std::nullopt;
      if (age) {
        out.settings.minReleaseAge = *age;
      } else {
        out.settings.minReleaseAge = 0;
        out.problems.push_back("config: trust.min_release_age ignored: not a duration such as \"72h\" or \"3d\"");
      }
      continue;
    }
    // Keys outside kActionKeys match nothing here and are ignored without a problem.
    for (size_t i = 0; i < std::size(kActionKeys); ++i) {
      if (!json::KeyMatches(m.key, kActionKeys[i])) continue;
      std::optional<Action> a = text ? parseAction(m.value.text) : std::nullopt;
      *actionField(out.settings, i) = a.value_or(Action::kOff);
      if (!a)
        out.problems.push_back("config: trust." + std::string(kActionKeys[i]) +
                               " ignored: not \"block\", \"warn\" or \"off\"");
    }
  }
  return out;
}

SettingsConfig LoadSettings(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  // A missing file, or one that fails to parse, yields default settings with present false.
  if (!text) return {};
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return {};
  return DecodeSettings(*doc);
}

std::string EncodeSettings(const Settings& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("trust");
  w.BeginObject();
  w.Key(kAgeKey);
  // The age is written as a whole count of nanoseconds with the ns unit, which ParseAge reads back
  // through the duration parser.
  w.String(std::to_string(s.minReleaseAge) + "ns");
  for (size_t i = 0; i < std::size(kActionKeys); ++i) {
    w.Key(kActionKeys[i]);
    w.String(ActionName(actionField(s, i)));
  }
  w.EndObject();
  w.EndObject();
  return w.take();
}

std::string Describe(const Settings& s) {
  if (!s.Active()) return "off";
  // When only actions are on, the age reads "off".
  std::string out = std::string(kAgeKey) + "=" + (s.minReleaseAge > 0 ? FormatAge(s.minReleaseAge) : "off");
  for (size_t i = 0; i < std::size(kActionKeys); ++i)
    out += " " + std::string(kActionKeys[i]) + "=" + std::string(ActionName(actionField(s, i)));
  return out;
}

std::vector<std::string> Tightened(const Settings& local, const Settings& fleet) {
  std::vector<std::string> out;
  auto age = [](int64_t ns) { return ns > 0 ? FormatAge(ns) : std::string("off"); };
  // Only parts where the fleet is strictly stricter are listed. A looser or equal fleet value adds
  // nothing.
  if (fleet.minReleaseAge > local.minReleaseAge)
    out.push_back(std::string(kAgeKey) + " (" + age(local.minReleaseAge) + " -> " + age(fleet.minReleaseAge) + ")");
  for (size_t i = 0; i < std::size(kActionKeys); ++i) {
    if (actionField(fleet, i) > actionField(local, i))
      out.push_back(std::string(kActionKeys[i]) + " (" + std::string(ActionName(actionField(local, i))) + " -> " +
                    std::string(ActionName(actionField(fleet, i))) + ")");
  }
  return out;
}

}  // namespace quenlatch::trust
