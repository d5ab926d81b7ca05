#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

// The registry trust policy: what the metadata of a package says about a
// release before a byte of its tarball is read. Every part is off unless
// the configuration's "trust" object or -min-age turns it on.
namespace quenlatch::trust {

// How a signal is acted on, weakest first, so the stricter of two is the
// larger.
enum class Action { kOff = 0, kWarn = 1, kBlock = 2 };

std::string_view ActionName(Action a);

struct Settings {
  int64_t minReleaseAge = 0;  // nanoseconds; 0: every release is served
  Action newInstallScript = Action::kOff;
  Action provenanceDrop = Action::kOff;
  Action newPublisher = Action::kOff;
  Action versionJump = Action::kOff;

  // Whether anything is switched on, so that documents need reading.
  bool Active() const;
  bool operator==(const Settings&) const = default;
};

// Per part, the stricter of the two: the longer age, the stronger action.
Settings Stricter(const Settings& a, const Settings& b);

// An age in the configuration's duration form, which may also count days
// ("3d", "1d12h"). Nothing for an invalid text or a negative age.
std::optional<int64_t> ParseAge(std::string_view text);

// An age as people read it: "72 h", "90 min", "30 s".
std::string FormatAge(int64_t ns);

struct SettingsConfig {
  Settings settings;
  std::vector<std::string> problems;  // one line per ignored value
  bool present = false;               // the document has a "trust" key
};

// Decodes the top-level "trust" object of a parsed configuration document,
// apart from every other key. A missing key is off; a value that is not
// understood is reported and stays off.
SettingsConfig DecodeSettings(const json::Value& doc);

// Reads the configuration file and decodes its "trust" key. A file that is
// missing or not valid JSON gives everything off and no problems.
SettingsConfig LoadSettings(const std::string& path);

// The settings as the "trust" object reads them back: what a fleet shares.
std::string EncodeSettings(const Settings& s);

// The policy in force in one line: "min_release_age=72 h
// new_install_script=block ..." or "off".
std::string Describe(const Settings& s);

// The parts where the fleet's settings are stricter than the local ones,
// each as "new_install_script (off -> block)", in Describe's order.
std::vector<std::string> Tightened(const Settings& local, const Settings& fleet);

}  // namespace quenlatch::trust
