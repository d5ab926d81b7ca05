/*
 * Exercises the trust code on package documents built by fullDoc. It covers ParseAge and
 * FormatAge, decoding, combining and encoding settings, and reading facts from full, abbreviated
 * and shared texts. It also covers each signal and its escalation, and removing young releases
 * from a document. Every time is measured back from the fixed kNow, so results never depend on the
 * clock. Rel describes one release with defaults that make it old, scriptless, by alice and
 * without provenance, so each case spells out only what differs.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "config/config.h"
#include "config/duration.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/temp_dir.h"
#include "trust/facts.h"
#include "trust/filter.h"
#include "trust/settings.h"
#include "trust/signals.h"

namespace quenlatch::trust {
namespace {

constexpr int64_t kNow = 1765000000000;  // Unix milliseconds
constexpr int64_t kHourMs = 3600000;

struct Rel {
  std::string version;
  // Hours before kNow. The default of 1000 is far past any minimum age tested, and fractions are
  // allowed.
  double hoursAgo = 1000;
  bool script = false;
  std::string publisher = "alice";
  bool provenance = false;
};

// Formats milliseconds as a UTC time with three-digit milliseconds and a Z suffix, the form the
// time object carries.
std::string isoTime(int64_t millis) {
  const std::time_t t = millis / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03dZ", static_cast<int>(millis % 1000));
  return std::string(buf) + ms;
}

// A full package document with the releases in the order given and
// "latest" on the last stable one unless tags are given.
std::string fullDoc(const std::vector<Rel>& rels, std::vector<std::pair<std::string, std::string>> tags = {}) {
  json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String("pkg");
  w.Key("dist-tags");
  w.BeginObject();
  // Without tags given, latest names the last release in rels.
  if (tags.empty() && !rels.empty()) tags.push_back({"latest", rels.back().version});
  for (const auto& [tag, v] : tags) {
    w.Key(tag);
    w.String(v);
  }
  w.EndObject();
  w.Key("versions");
  w.BeginObject();
  for (const Rel& r : rels) {
    w.Key(r.version);
    w.BeginObject();
    w.Key("name");
    w.String("pkg");
    w.Key("version");
    w.String(r.version);
    w.Key("scripts");
    w.BeginObject();
    w.Key("test");
    w.String("node test.js");
    // Only the postinstall entry makes an install script. The test script every release carries
    // must not count.
    if (r.script) {
      w.Key("postinstall");
      w.String("node setup.js");
    }
    w.EndObject();
    w.Key("_npmUser");
    w.BeginObject();
    w.Key("name");
    w.String(r.publisher);
    w.EndObject();
    w.Key("dist");
    w.BeginObject();
    w.Key("tarball");
    w.String("https://registry.example/pkg/-/pkg-" + r.version + ".tgz");
    // Provenance is an attestations object inside dist.
    if (r.provenance) {
      w.Key("attestations");
      w.BeginObject();
      w.Key("url");
      w.String("https://registry.example/-/npm/v1/attestations/pkg@" + r.version);
      w.Key("provenance");
      w.BeginObject();
      w.Key("predicateType");
      w.String("https://slsa.dev/provenance/v1");
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.Key("time");
  w.BeginObject();
  w.Key("created");
  // created is a time entry that names no release. Filtering must keep it.
  w.String(isoTime(kNow - 100000 * kHourMs));
  for (const Rel& r : rels) {
    w.Key(r.version);
    w.String(isoTime(kNow - static_cast<int64_t>(r.hoursAgo * kHourMs)));
  }
  w.EndObject();
  w.EndObject();
  return w.take();
}

Facts factsOf(const std::string& doc) {
  Result<Facts> f = ReadFacts(doc);
  // A failed read is reported, and the test goes on with empty facts instead of crashing.
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return f ? *f : Facts{};
}

// Checks which age texts ParseAge accepts and how FormatAge prints ages.
TEST(TrustSettings, AgesTakeDurationsAndDays) {
  const int64_t h = config::kHour;
  // ".5d" is ParseDuration(".5h") times 24, which is 12 h. "3D" fails because only a lower-case d
  // is read as days. "1h0" leaves a trailing number without a unit.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"72h", 72 * h},     {"3d", 72 * h},         {"1d12h", 36 * h},       {"1.5d", 36 * h},
      {"90m", h * 3 / 2},  {"+2h", 2 * h},         {"0", 0},                {"-1h", std::nullopt},
      {"-0", std::nullopt}, {"3D", std::nullopt},  {"10", std::nullopt},    {"d", std::nullopt},
      {"", std::nullopt},  {"3 d", std::nullopt},  {"1h0", std::nullopt},   {"200000d", std::nullopt},
      {"1x", std::nullopt}, {".5d", 12 * h},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseAge(text), want) << text;
  EXPECT_EQ(FormatAge(72 * h), "72 h");
  EXPECT_EQ(FormatAge(h * 3 / 2), "90 min");
  // Five hours plus about 1.2 ms is not whole minutes, so it prints whole hours, truncated.
  EXPECT_EQ(FormatAge(5 * h + 1234567), "5 h");
  EXPECT_EQ(FormatAge(30 * config::kSecond), "30 s");
}

// Checks that DecodeSettings reads the trust object on its own, reports each value it cannot use,
// and leaves the rest of the configuration untouched.
TEST(TrustSettings, DecodedApartFromTheOtherKeys) {
  struct Case {
    std::string text;
    Settings want;
    size_t problems;
  };
  Settings full;
  full.minReleaseAge = 72 * config::kHour;
  full.newInstallScript = Action::kBlock;
  full.provenanceDrop = Action::kBlock;
  full.newPublisher = Action::kWarn;
  full.versionJump = Action::kBlock;
  Settings ageOnly;
  ageOnly.minReleaseAge = 24 * config::kHour;
  Settings warnOnly;
  warnOnly.newPublisher = Action::kWarn;
  // The case-changed keys show that key matching ignores case. "maybe" and 1 give two problems
  // while the age stands. With "-3d" the age resets to 0, and the unknown key "other" adds no
  // problem. A string in place of the trust object gives one problem.
  const std::vector<Case> cases = {
      {R"({"trust":{"min_release_age":"72h","new_install_script":"block","provenance_drop":"block",
           "new_publisher":"warn","version_jump":"block"}})",
       full, 0},
      {R"({"threshold":5})", Settings{}, 0},
      {R"({"trust":null})", Settings{}, 0},
      {R"({"Trust":{"MIN_RELEASE_AGE":"1d"}})", ageOnly, 0},
      {R"({"trust":{"min_release_age":"1d","new_install_script":"maybe","version_jump":1}})", ageOnly, 2},
      {R"({"trust":{"min_release_age":72,"new_publisher":"warn"}})", warnOnly, 1},
      {R"({"trust":{"min_release_age":"-3d","new_publisher":"warn","other":"x"}})", warnOnly, 1},
      {R"({"trust":"strict"})", Settings{}, 1},
  };
  for (const Case& c : cases) {
    Result<json::Value> doc = json::Parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    SettingsConfig got = DecodeSettings(*doc);
    EXPECT_EQ(got.settings, c.want) << c.text;
    EXPECT_EQ(got.problems.size(), c.problems) << c.text;
  }

  // Whatever the trust object holds, the other keys decode as before.
  testing::TempDir dir;
  // The trust object holds an array age and an unknown key x. Only the age is a problem, and the
  // general configuration still loads its threshold.
  const std::string path = dir.Write("config.json", R"({"threshold":40,"trust":{"min_release_age":[1],"x":{}}})");
  Result<config::FileConfig> cfg = config::Load(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->threshold, 40);
  EXPECT_EQ(LoadSettings(path).problems.size(), 1u);
  // A missing file is quietly off.
  EXPECT_FALSE(LoadSettings(dir.path() + "/missing.json").settings.Active());
}

// Checks that Stricter takes the stronger value in each part, and that settings survive encoding
// and decoding.
TEST(TrustSettings, StricterWinsPerKeyAndRoundTrips) {
  Settings local;
  local.minReleaseAge = 24 * config::kHour;
  local.newInstallScript = Action::kWarn;
  local.newPublisher = Action::kBlock;
  Settings fleet;
  fleet.minReleaseAge = 72 * config::kHour;
  fleet.newInstallScript = Action::kBlock;
  fleet.versionJump = Action::kWarn;
  const Settings s = Stricter(local, fleet);
  EXPECT_EQ(s.minReleaseAge, 72 * config::kHour);
  EXPECT_EQ(s.newInstallScript, Action::kBlock);
  EXPECT_EQ(s.newPublisher, Action::kBlock);
  EXPECT_EQ(s.versionJump, Action::kWarn);
  EXPECT_EQ(s.provenanceDrop, Action::kOff);
  // Default settings are the weakest in every part, so combining with them gives s back.
  EXPECT_EQ(Stricter(s, Settings{}), s);

  // The encoded text must decode to the same settings, which includes the age written in
  // nanoseconds.
  Result<json::Value> back = json::Parse(EncodeSettings(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(DecodeSettings(*back).settings, s);
  EXPECT_EQ(Describe(s),
            "min_release_age=72 h new_install_script=block provenance_drop=off new_publisher=block "
            "version_jump=warn");
  EXPECT_EQ(Describe(Settings{}), "off");
}

// Checks which publish-time texts ParseTime accepts and the milliseconds it gives.
TEST(TrustFacts, PublishTimes) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2024-02-29T12:00:00.5Z", 1709208000500},
      {"2024-02-29T14:00:00.123+02:00", 1709208000123},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-02-29T12:00:00", std::nullopt},
      {"2024-02-29T12:00:00.Z", std::nullopt},
      {"2024-02-29T12:00:00Zjunk", std::nullopt},
      {"2024-2-29T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // 2023-02-29 does not exist. A missing zone, an empty fraction and trailing text are refused.
  // The +02:00 offset is subtracted, giving the same instant as 12:00 Z plus 123 ms.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseTime(text), want) << text;
}

// Checks what ReadFacts takes from a full document and from the abbreviated form, and which inputs
// it refuses.
TEST(TrustFacts, FullAndAbbreviatedDocuments) {
  const Facts full = factsOf(fullDoc({{"1.0.0", 100, false, "alice", true}, {"1.1.0", 5, true, "bob"}}));
  ASSERT_EQ(full.releases.size(), 2u);
  EXPECT_TRUE(full.hasTimes);
  const Release* r = full.Find("1.1.0");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->installScript);
  EXPECT_EQ(r->publisher, "bob");
  EXPECT_FALSE(r->provenance);
  EXPECT_EQ(r->published, kNow - 5 * kHourMs);
  EXPECT_TRUE(full.Find("1.0.0")->provenance);
  EXPECT_EQ(full.distTags.at("latest"), "1.1.0");

  // The abbreviated form flags install scripts and carries no times.
  const Facts abbrev = factsOf(
      R"({"name":"pkg","modified":"2024-01-01T00:00:00Z","dist-tags":{"latest":"2.0.0"},"versions":{
        "1.0.0":{"name":"pkg","version":"1.0.0","dist":{"tarball":"t"}},
        "2.0.0":{"name":"pkg","version":"2.0.0","hasInstallScript":true,"dist":{"tarball":"t"}},
        "2.0.0":{"name":"pkg","version":"2.0.0","hasInstallScript":false}}})");
  EXPECT_FALSE(abbrev.hasTimes);
  // The repeated 2.0.0 counts once and its last object wins, so installScript is false.
  ASSERT_EQ(abbrev.releases.size(), 2u);  // a repeated version: the last one holds
  EXPECT_FALSE(abbrev.Find("2.0.0")->installScript);
  EXPECT_FALSE(abbrev.Find("1.0.0")->published);

  // Odd values inside a release count as absent; odd structure fails.
  const Facts odd = factsOf(R"({"versions":{"1.0.0":{"scripts":{"install":7},"_npmUser":"x","dist":[]},
                                 "2.0.0":null},"time":{"1.0.0":"yesterday","2.0.0":5}})");
  EXPECT_FALSE(odd.Find("1.0.0")->installScript);
  EXPECT_FALSE(odd.Find("1.0.0")->published);
  // Wrong types at the top level, unbalanced text and trailing bytes make ReadFacts fail.
  for (const char* bad : {"", "[]", "{\"versions\":[]}", "{\"time\":\"x\"}", "{\"dist-tags\":1}",
                          "{\"versions\":{\"1.0.0\":{}}", "{\"versions\":{\"1.0.0\":{}}} x", "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(ReadFacts(bad)) << bad;
  }
}

// What a fleet shares instead of the document must weigh every release the
// same way the document does.
TEST(TrustFacts, SharedTextKeepsWhatTheSignalsWeigh) {
  // Escaped quotes and a non-ASCII letter in a publisher must survive the shared text, and 99.0.0
  // carries an empty publisher.
  const Facts read = factsOf(fullDoc({{"1.0.0", 300, false, "alice \"a\" \u00e9", true},
                                      {"1.0.1", 100, true, "mallory"},
                                      {"99.0.0", 5, true, ""}},
                                     {{"latest", "1.0.1"}, {"next", "99.0.0"}}));
  // The variants are one release missing its time, and the same facts marked as having no times at
  // all.
  Facts noTime = read;
  noTime.Find("1.0.1")->published.reset();
  Facts abbreviated = read;
  abbreviated.hasTimes = false;
  // 72 * 3600 * 1000000000 ns is 72 h.
  Settings all{.minReleaseAge = 72 * 3600 * int64_t{1000000000}, .newInstallScript = Action::kBlock,
               .provenanceDrop = Action::kBlock, .newPublisher = Action::kWarn, .versionJump = Action::kBlock};
  for (const Facts* f : std::vector<const Facts*>{&read, &noTime, &abbreviated}) {
    Result<Facts> back = DecodeFacts(EncodeFacts(*f));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->hasTimes, f->hasTimes);
    EXPECT_EQ(back->distTags, f->distTags);
    ASSERT_EQ(back->releases.size(), f->releases.size());
    for (const Release& r : f->releases) {
      const Release* b = back->Find(r.version);
      ASSERT_NE(b, nullptr) << r.version;
      EXPECT_EQ(b->published, r.published) << r.version;
      EXPECT_EQ(b->publisher, r.publisher) << r.version;
      EXPECT_EQ(b->installScript, r.installScript) << r.version;
      EXPECT_EQ(b->provenance, r.provenance) << r.version;
      // Every release must be judged the same, both refusal and reason, from the decoded facts as
      // from the originals.
      const Assessment want = Assess(*f, r.version, all, kNow), got = Assess(*back, r.version, all, kNow);
      EXPECT_EQ(got.refuse, want.refuse) << r.version;
      EXPECT_EQ(got.reason, want.reason) << r.version;
    }
  }
  // A text written by something else, or cut short, is no facts at all.
  const std::string good = EncodeFacts(read);
  // Refused texts include truncation, trailing bytes, release rows with too few or too many
  // fields, a time that is not a number, and an unexpected times field.
  const std::vector<std::string> bad = {"",
                                       "{}",
                                       "[]",
                                       good.substr(0, good.size() / 2),
                                       good + "x",
                                       R"({"releases":[["1.0.0",1,"a"]]})",
                                       R"({"releases":[["1.0.0",1,"a",0,5]]})",
                                       R"({"releases":[["1.0.0","x","a",0]]})",
                                       R"({"times":1,"releases":[]})"};
  for (const std::string& text : bad) {
    EXPECT_FALSE(DecodeFacts(text)) << text;
  }
}

struct SignalCase {
  std::string name;
  std::vector<Rel> rels;
  std::string version;  // the release weighed
  // The signal names expected, in the order Assess adds them.
  std::vector<std::string_view> signals;
  bool refuse;
};

// Everything on and blocking, with a 72 h minimum age.
Settings allBlock() {
  Settings s;
  s.minReleaseAge = 72 * config::kHour;
  s.newInstallScript = s.provenanceDrop = s.newPublisher = s.versionJump = Action::kBlock;
  return s;
}

TEST(TrustSignals, EachFiresOnItsPatternAndNotOnLookAlikes) {
  // The cases pair each signal's pattern with near misses that must stay quiet. In "just old
  // enough", 72.01 h passes the 72 h minimum. In the stolen-token case, the age signal comes
  // first, and there is no version jump because the major stays 1.
  const std::vector<SignalCase> cases = {
      {"old plain release", {{"1.0.0"}, {"1.0.1"}}, "1.0.1", {}, false},
      {"young release", {{"1.0.0"}, {"1.0.1", 5}}, "1.0.1", {kMinReleaseAge}, true},
      {"just old enough", {{"1.0.0"}, {"1.0.1", 72.01}}, "1.0.1", {}, false},
      {"script added", {{"1.0.0"}, {"1.0.1", 100, true}}, "1.0.1", {kNewInstallScript}, true},
      {"script kept", {{"1.0.0", 200, true}, {"1.0.1", 100, true}}, "1.0.1", {}, false},
      // The release just before by time had one, though a lower version did not.
      {"script back on a branch",
       {{"1.0.0", 300}, {"2.0.0", 200, true}, {"1.0.1", 100, true}},
       "1.0.1",
       {},
       false},
      {"first release with a script", {{"1.0.0", 100, true}}, "1.0.0", {}, false},
      {"provenance dropped",
       {{"1.0.0", 300, false, "alice", true}, {"1.0.1", 200, false, "alice", true}, {"1.0.2", 100}},
       "1.0.2",
       {kProvenanceDrop},
       true},
      {"provenance never used", {{"1.0.0", 300}, {"1.0.1", 100}}, "1.0.1", {}, false},
      {"provenance kept",
       {{"1.0.0", 300, false, "alice", true}, {"1.0.1", 100, false, "alice", true}},
       "1.0.1",
       {},
       false},
      {"new publisher", {{"1.0.0", 300}, {"1.0.1", 100, false, "mallory"}}, "1.0.1", {kNewPublisher}, true},
      {"returning publisher",
       {{"1.0.0", 300, false, "bob"}, {"1.0.1", 200}, {"1.0.2", 100, false, "bob"}},
       "1.0.2",
       {},
       false},
      {"earlier publishers unknown", {{"1.0.0", 300, false, ""}, {"1.0.1", 100, false, "bob"}}, "1.0.1", {}, false},
      {"jump with script",
       {{"1.0.0", 300, true}, {"1.2.0", 200, true}, {"99.0.0", 100, true}},
       "99.0.0",
       {kVersionJump},
       true},
      {"jump without script", {{"1.0.0", 300}, {"99.0.0", 100}}, "99.0.0", {}, false},
      {"nine majors up", {{"1.0.0", 300, true}, {"10.0.0", 100, true}}, "10.0.0", {}, false},
      {"first at major 10 with script", {{"10.0.0", 100, true}}, "10.0.0", {kVersionJump}, true},
      {"first at major 9 with script", {{"9.0.0", 100, true}}, "9.0.0", {}, false},
      {"an old release under a young newer one", {{"1.0.0", 300}, {"1.0.1", 5}}, "1.0.0", {}, false},
      {"a version the document lacks", {{"1.0.0"}}, "2.0.0", {}, false},
      {"stolen token", {{"1.0.0", 300, false, "alice", true}, {"1.0.1", 2, true, "mallory"}}, "1.0.1",
       {kMinReleaseAge, kNewInstallScript, kProvenanceDrop, kNewPublisher}, true},
  };
  for (const SignalCase& c : cases) {
    const Assessment a = Assess(factsOf(fullDoc(c.rels)), c.version, allBlock(), kNow);
    std::vector<std::string_view> got;
    for (const Signal& s : a.signals) got.push_back(s.name);
    EXPECT_EQ(got, c.signals) << c.name;
    EXPECT_EQ(a.refuse, c.refuse) << c.name;
    if (c.refuse) {
      // Under all-block, a refusal names the first signal and reports only its sentence.
      EXPECT_EQ(a.refusedBy, c.signals.front()) << c.name;
      EXPECT_EQ(a.reason, a.signals.front().sentence) << c.name;
    }
  }
}

// Checks the exact sentence each signal writes for one release that trips all five.
TEST(TrustSignals, SentencesSayWhatHappened) {
  const Facts f = factsOf(fullDoc({{"1.0.0", 300, false, "alice", true}, {"99.0.0", 5, true, "mallory"}}));
  const Assessment a = Assess(f, "99.0.0", allBlock(), kNow);
  std::vector<std::string> sentences;
  for (const Signal& s : a.signals) sentences.push_back(s.sentence);
  // "5 h" is the release published 5 hours before kNow. The jump goes from major 1 to 99.
  EXPECT_EQ(sentences, (std::vector<std::string>{
                           "published 5 h ago; this proxy requires 72 h",
                           "99.0.0 adds an install script; 1.0.0, published before it, had none",
                           "99.0.0 has no provenance attestation; 1.0.0, published before it, had one",
                           "99.0.0 was published by mallory, who published no earlier version",
                           "99.0.0 jumps from major 1 to 99 with an install script",
                       }));
}

// Checks that warnings refuse only in the publisher-plus-script pairing.
TEST(TrustSignals, WarningsAndTheirEscalation) {
  const Facts f = factsOf(fullDoc({{"1.0.0", 300}, {"1.0.1", 100, true, "mallory"}}));
  const Facts samePublisher = factsOf(fullDoc({{"1.0.0", 300}, {"1.0.1", 100, true}}));
  struct Case {
    const char* name;
    Action script, publisher;
    const Facts* facts;
    bool refuse;
    size_t signals;
  };
  // A refusal from warnings needs both the publisher and script signals at warn, and either alone
  // only warns. A block refuses on its own. With the same publisher, only the script signal fires.
  const std::vector<Case> cases = {
      {"both warn: a refusal", Action::kWarn, Action::kWarn, &f, true, 2},
      {"script warns alone", Action::kWarn, Action::kOff, &f, false, 1},
      {"publisher warns alone", Action::kOff, Action::kWarn, &f, false, 1},
      {"publisher blocks alone", Action::kOff, Action::kBlock, &f, true, 1},
      {"script warns, same publisher", Action::kWarn, Action::kWarn, &samePublisher, false, 1},
      {"all off", Action::kOff, Action::kOff, &f, false, 0},
  };
  for (const Case& c : cases) {
    Settings s;
    s.newInstallScript = c.script;
    s.newPublisher = c.publisher;
    const Assessment a = Assess(*c.facts, "1.0.1", s, kNow);
    EXPECT_EQ(a.refuse, c.refuse) << c.name;
    EXPECT_EQ(a.signals.size(), c.signals) << c.name;
  }
  Settings s;
  s.newInstallScript = s.newPublisher = Action::kWarn;
  const Assessment a = Assess(f, "1.0.1", s, kNow);
  // The refusal names the script signal and joins its sentence with the publisher's.
  EXPECT_EQ(a.refusedBy, kNewInstallScript);
  EXPECT_EQ(a.reason,
            "1.0.1 adds an install script; 1.0.0, published before it, had none; "
            "1.0.1 was published by mallory, who published no earlier version");
}

// Parses text, reporting a failure with at most its first 200 bytes.
json::Value parsed(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text.substr(0, 200);
  return v ? *v : json::Value{};
}

// Lists key=text for the members of each top-level object with the given key.
std::vector<std::string> keysOf(const json::Value& doc, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Member& m : doc.members)
    if (m.key == key)
      for (const json::Member& inner : m.value.members) out.push_back(inner.key + "=" + inner.value.text);
  return out;
}

// Checks that young releases leave versions and time, and that dist-tags follow the releases left.
TEST(TrustFilter, YoungReleasesAreHiddenAndTagsFollow) {
  const std::string doc =
      fullDoc({{"1.0.0", 300}, {"1.1.0", 200}, {"2.0.0-beta.1", 10}, {"1.2.0", 5}, {"1.0.1", 1}},
              {{"latest", "1.2.0"}, {"next", "2.0.0-beta.1"}, {"stable", "1.1.0"}, {"legacy", "1.0.1"}});
  const Facts f = factsOf(doc);
  // With a 72 h minimum, the releases 10, 5 and 1 hour old are hidden, in document order.
  const std::vector<Hidden> hidden = TooYoung(f, 72 * config::kHour, kNow);
  ASSERT_EQ(hidden.size(), 3u);
  EXPECT_EQ(DescribeHidden(hidden), "2.0.0-beta.1 (10 h old), 1.2.0 (5 h old), 1.0.1 (1 h old)");

  Result<std::string> out = RemoveReleases(doc, f, hidden);
  ASSERT_TRUE(out);
  const json::Value v = parsed(*out);
  // latest named the hidden 1.2.0 and is replaced by 1.1.0, the highest stable release left. next
  // and legacy named hidden releases and go, while stable stays.
  EXPECT_EQ(keysOf(v, "dist-tags"), (std::vector<std::string>{"latest=1.1.0", "stable=1.1.0"}));
  std::vector<std::string> versions;
  for (const std::string& kv : keysOf(v, "versions")) versions.push_back(kv.substr(0, kv.find('=')));
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(keysOf(v, "time").size(), 3u);  // created and the two left
  // What stays is byte for byte what came.
  const Facts left = factsOf(*out);
  EXPECT_EQ(left.releases.size(), 2u);
  EXPECT_NE(out->find(R"("name":"pkg")"), std::string::npos);
  // A 200-byte slice of the kept 1.0.0 member must appear unchanged in the input.
  EXPECT_NE(doc.find(out->substr(out->find("\"1.0.0\":{"), 200)), std::string::npos);

  // Nothing young: the very same text.
  EXPECT_EQ(*RemoveReleases(doc, f, {}), doc);
  EXPECT_TRUE(TooYoung(f, 0, kNow).empty());
}

// Checks filtering on the abbreviated form, using publish times taken from the full document.
TEST(TrustFilter, AbbreviatedDocumentsWithTimesFromTheFullOne) {
  const std::string full = fullDoc({{"1.0.0", 300}, {"1.1.0", 5}});
  // A hand-written abbreviated document with spaces around colons, newlines, and a tarball string
  // holding an escaped quote and a closing brace, which Spans must not take for structure.
  const std::string abbrev =
      "{ \"name\" : \"pkg\",\n \"dist-tags\" : {\"latest\":\"1.1.0\"},\n \"versions\" : {\n"
      "  \"1.0.0\" : {\"name\":\"pkg\",\"version\":\"1.0.0\",\"dist\":{\"tarball\":\"a \\\"}\"}},\n"
      "  \"1.1.0\" : {\"name\":\"pkg\",\"version\":\"1.1.0\",\"hasInstallScript\":true,\"dist\":{}}\n"
      " },\n \"modified\" : \"2024-01-01T00:00:00.000Z\" }\n";
  Facts f = factsOf(abbrev);
  // The abbreviated form has no time object, so no release has an age.
  EXPECT_TRUE(TooYoung(f, 72 * config::kHour, kNow).empty());  // no times to go by
  const Facts times = factsOf(full);
  for (Release& r : f.releases) r.published = times.Find(r.version)->published;
  const std::vector<Hidden> hidden = TooYoung(f, 72 * config::kHour, kNow);
  Result<std::string> out = RemoveReleases(abbrev, f, hidden);
  ASSERT_TRUE(out);
  const json::Value v = parsed(*out);
  // 1.1.0, 5 h old, is hidden and latest falls back to 1.0.0. The document has no time object to
  // filter.
  EXPECT_EQ(keysOf(v, "dist-tags"), std::vector<std::string>{"latest=1.0.0"});
  EXPECT_EQ(keysOf(v, "versions").size(), 1u);
  EXPECT_NE(out->find(R"("tarball":"a \"}")"), std::string::npos);
  EXPECT_NE(out->find("\"modified\""), std::string::npos);
}

// Checks the result when no release is old enough.
TEST(TrustFilter, EveryReleaseHiddenLeavesNoLatest) {
  const std::string doc = fullDoc({{"1.0.0", 3}, {"1.0.1", 1}});
  const Facts f = factsOf(doc);
  Result<std::string> out = RemoveReleases(doc, f, TooYoung(f, 72 * config::kHour, kNow));
  ASSERT_TRUE(out);
  const json::Value v = parsed(*out);
  // Both releases are young, so nothing is left to be latest and dist-tags ends up empty.
  EXPECT_TRUE(keysOf(v, "dist-tags").empty());
  EXPECT_TRUE(keysOf(v, "versions").empty());
}

// Checks signals and filtering on a document with ten thousand releases.
TEST(TrustFilter, TenThousandReleases) {
  std::vector<Rel> rels;
  for (int i = 0; i < 10000; ++i)
    rels.push_back({"1." + std::to_string(i / 100) + "." + std::to_string(i % 100), 20000.0 - 2 * i, i == 9999});
  const std::string doc = fullDoc(rels);
  const Facts f = factsOf(doc);
  ASSERT_EQ(f.releases.size(), 10000u);
  const Assessment a = Assess(f, "1.99.99", allBlock(), kNow);
  std::vector<std::string_view> got;
  for (const Signal& s : a.signals) got.push_back(s.name);
  // 1.99.99 is 2 h old and adds a script over 1.99.98, so the age and script signals fire.
  EXPECT_EQ(got, (std::vector<std::string_view>{kMinReleaseAge, kNewInstallScript}));
  const std::vector<Hidden> hidden = TooYoung(f, 72 * config::kHour, kNow);
  // 20000 - 2i < 72 holds for i from 9965 to 9999, which makes 35 releases.
  EXPECT_EQ(hidden.size(), 35u);  // published 2, 4, ... 70 hours ago
  Result<std::string> out = RemoveReleases(doc, f, hidden);
  ASSERT_TRUE(out);
  const Facts left = factsOf(*out);
  EXPECT_EQ(left.releases.size(), 10000u - 35u);
  // latest moves to the newest release left, i = 9964, whose version is 1.99.64.
  EXPECT_EQ(left.distTags.at("latest"), "1.99.64");
}

}  // namespace
}  // namespace quenlatch::trust
