/*
 * Reduces a registry package document to the few facts the trust signals weigh, and converts those
 * facts to and from a compact shared text. ReadFacts walks the top-level object once with
 * simdjson's on-demand parser, keeping only "versions", "time" and "dist-tags". Publish times are
 * collected into a map and joined to releases only after the whole object is read, since "time"
 * may come first. Both readers add releases through Facts::Put, which keeps the version index in
 * step with the releases vector.
 */
#include "trust/facts.h"

#include <simdjson.h>

#include <chrono>
#include <unordered_map>

#include "json/writer.h"

namespace quenlatch::trust {
namespace {

using namespace simdjson;

// The value as text when it is a non-empty string.
bool nonEmptyString(ondemand::value v) {
  std::string_view s;
  // A simdjson error_code is zero on success, so the negation means the value is a string.
  return !v.get_string().get(s) && !s.empty();
}

// True when a preinstall, install or postinstall member is a non-empty string; a non-object gives
// false, and a member that cannot be read ends the walk with what was found so far.
bool scriptsInstall(ondemand::value v) {
  ondemand::object scripts;
  if (v.get_object().get(scripts)) return false;
  bool found = false;
  for (auto field : scripts) {
    std::string_view key;
    ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return found;
    if ((key == "preinstall" || key == "install" || key == "postinstall") && nonEmptyString(value)) found = true;
  }
  return found;
}

// The last "name" member wins, and a non-string name resets the result to "".
std::string publisherOf(ondemand::value v) {
  ondemand::object user;
  if (v.get_object().get(user)) return "";
  std::string out;
  for (auto field : user) {
    std::string_view key, name;
    ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) break;
    if (key == "name") out = value.get_string().get(name) ? "" : std::string(name);
  }
  return out;
}

// The registry lists a provenance statement among a release's attestations
// ("provenance": {"predicateType": ...}).
bool provenanceOf(ondemand::value v) {
  ondemand::object dist;
  if (v.get_object().get(dist)) return false;
  bool found = false;
  for (auto field : dist) {
    std::string_view key;
    ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) break;
    if (key != "attestations") continue;
    // Only the last "attestations" member counts, since each one resets the answer before its own
    // members are looked at.
    found = false;
    ondemand::object att;
    if (value.get_object().get(att)) continue;
    for (auto a : att) {
      std::string_view akey;
      ondemand::value avalue;
      if (a.unescaped_key().get(akey) || a.value().get(avalue)) break;
      ondemand::json_type type;
      // The provenance member must be an object; a string or null there is no provenance.
      if (akey == "provenance") found = !avalue.type().get(type) && type == ondemand::json_type::object;
    }
  }
  return found;
}

error_code readRelease(std::string_view version, ondemand::value v, Release& r) {
  // The version is set first, so a release whose body is no object is still kept, with every fact
  // at its default.
  r.version = std::string(version);
  ondemand::object body;
  ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (type != ondemand::json_type::object) return SUCCESS;  // an odd release: nothing known of it
  if (auto err = v.get_object().get(body)) return err;
  bool flag = false, scripts = false;
  for (auto field : body) {
    std::string_view key;
    ondemand::value value;
    // Parser errors here are returned and end the whole ReadFacts call, unlike the helpers, which
    // swallow theirs.
    if (auto err = field.unescaped_key().get(key)) return err;
    if (auto err = field.value().get(value)) return err;
    if (key == "hasInstallScript") {
      bool b = false;
      // A hasInstallScript that is not a boolean counts as false.
      flag = !value.get_bool().get(b) && b;
    } else if (key == "scripts") {
      scripts = scriptsInstall(value);
    } else if (key == "_npmUser") {
      r.publisher = publisherOf(value);
    } else if (key == "dist") {
      r.provenance = provenanceOf(value);
    }
  }
  r.installScript = flag || scripts;
  return SUCCESS;
}

// Reads the members of an object value; each gets its key and value.
template <typename F>
error_code eachMember(ondemand::value v, F&& f) {
  ondemand::object obj;
  if (auto err = v.get_object().get(obj)) return err;
  for (auto field : obj) {
    std::string_view key;
    ondemand::value value;
    if (auto err = field.unescaped_key().get(key)) return err;
    if (auto err = field.value().get(value)) return err;
    if (auto err = f(key, value)) return err;
  }
  return SUCCESS;
}

// Reads exactly n ASCII digits starting at from: digits("2024-", 0, 4, y) sets y to 2024; a string
// too short or any non-digit gives false.
bool digits(std::string_view s, size_t from, size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Builds a std::string for each lookup; the pointer returned stays valid only until a Put adds a
// release, since emplace_back may reallocate the vector.
const Release* Facts::Find(std::string_view version) const {
  auto it = index_.find(std::string(version));
  return it == index_.end() ? nullptr : &releases[it->second];
}

Release* Facts::Find(std::string_view version) {
  return const_cast<Release*>(static_cast<const Facts&>(*this).Find(version));
}

Release& Facts::Put(Release r) {
  // try_emplace records the next position only for a new version: putting 1.0.0, 2.0.0 and then
  // 1.0.0 again replaces position 0 and leaves two releases.
  auto [it, fresh] = index_.try_emplace(r.version, releases.size());
  if (fresh) return releases.emplace_back(std::move(r));
  return releases[it->second] = std::move(r);
}

std::optional<int64_t> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Fixed layout YYYY-MM-DD, a 'T', 't' or space, then HH:MM:SS at offsets 0 to 18; digits checks
  // its own bounds, so the size check may come after the year.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ymd.ok() rejects dates such as February 30; a second of 60 is allowed for a leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    int64_t scale = 100;
    size_t start = ++i;
    // The scale goes 100, 10, 1, then 0, so digits past the third add nothing: ".5" gives 500 and
    // ".123456" gives 123.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) millis += (s[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;  // minutes east of UTC
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Only the ±HH:MM form is taken; the i + 3 check keeps s[i + 3] in range.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole time invalid.
  if (i != s.size()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // "1970-01-02T00:00:00+01:00" gives 1 day and offset 60, so 86400 − 3600 = 82800 s, returned as
  // 82800000 ms.
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec - offset * 60;
  return seconds * 1000 + millis;
}

Result<Facts> ReadFacts(std::string_view text) {
  // simdjson reads ahead of the text's end: it takes a padded copy.
  const padded_string padded(text);
  // One parser per thread is reused across calls, keeping its buffers; the document it yields is
  // valid only until that thread's next iterate.
  thread_local ondemand::parser parser;
  Facts f;
  std::unordered_map<std::string, std::string> times;  // "time" may come before "versions"
  auto fail = [](std::string_view what) { return Error("package document: " + std::string(what)); };
  ondemand::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return fail(error_message(err));
  ondemand::object top;
  if (auto err = doc.get_object().get(top)) return fail(error_message(err));
  for (auto field : top) {
    std::string_view key;
    ondemand::value value;
    if (auto err = field.unescaped_key().get(key)) return fail(error_message(err));
    if (auto err = field.value().get(value)) return fail(error_message(err));
    // Other members are skipped without being read.
    const bool known = key == "versions" || key == "time" || key == "dist-tags";
    if (!known) continue;
    ondemand::json_type type;
    if (auto err = value.type().get(type)) return fail(error_message(err));
    // A null "versions", "time" or "dist-tags" counts as absent rather than as an error.
    if (type == ondemand::json_type::null) continue;
    if (type != ondemand::json_type::object) return fail("\"" + std::string(key) + "\" is not an object");
    error_code err = SUCCESS;
    if (key == "versions") {
      err = eachMember(value, [&](std::string_view version, ondemand::value v) {
        Release r;
        error_code e = readRelease(version, v, r);
        // A release the parser cannot read is not added, and its error fails the whole read.
        if (!e) f.Put(std::move(r));
        return e;
      });
    } else if (key == "time") {
      // Set even when "time" is an empty object: the member's presence is what counts.
      f.hasTimes = true;
      err = eachMember(value, [&](std::string_view version, ondemand::value v) {
        std::string_view when;
        // Non-string values are ignored; keys that name no release are collected but never
        // matched.
        if (!v.get_string().get(when)) times[std::string(version)] = std::string(when);
        return SUCCESS;
      });
    } else {
      err = eachMember(value, [&](std::string_view tag, ondemand::value v) {
        std::string_view version;
        // A non-string tag is ignored; a repeated tag keeps its last version.
        if (!v.get_string().get(version)) f.distTags[std::string(tag)] = std::string(version);
        return SUCCESS;
      });
    }
    if (err) return fail(error_message(err));
  }
  // current_location succeeds only while unread text remains after the top object, so success here
  // means trailing text.
  if (const char* rest = nullptr; !doc.current_location().get(rest)) return fail("text after the document");
  for (Release& r : f.releases)
    if (auto it = times.find(r.version); it != times.end()) r.published = ParseTime(it->second);
  return f;
}

std::string EncodeFacts(const Facts& facts) {
  json::Writer w;
  w.BeginObject();
  w.Key("times");
  w.Bool(facts.hasTimes);
  w.Key("tags");
  w.BeginObject();
  for (const auto& [tag, version] : facts.distTags) {
    w.Key(tag);
    w.String(version);
  }
  w.EndObject();
  w.Key("releases");
  w.BeginArray();
  for (const Release& r : facts.releases) {
    w.BeginArray();
    w.String(r.version);
    if (r.published) {
      w.Int(*r.published);
    } else {
      w.Null();
    }
    w.String(r.publisher);
    // Both facts in one number: an install script with provenance writes 3.
    w.Int((r.installScript ? 1 : 0) | (r.provenance ? 2 : 0));
    w.EndArray();
  }
  w.EndArray();
  w.EndObject();
  return w.take();
}

// Stricter than ReadFacts: tags must be strings and each release exactly four parts in a fixed
// order. Unknown top-level members are skipped, and a missing "times" leaves hasTimes false.
Result<Facts> DecodeFacts(std::string_view text) {
  const padded_string padded(text);
  thread_local ondemand::parser parser;
  auto fail = [](std::string_view what) { return Error("shared package facts: " + std::string(what)); };
  ondemand::document doc;
  ondemand::object top;
  if (auto err = parser.iterate(padded).get(doc)) return fail(error_message(err));
  if (auto err = doc.get_object().get(top)) return fail(error_message(err));
  Facts f;
  bool releases = false;
  for (auto field : top) {
    std::string_view key;
    ondemand::value value;
    if (auto err = field.unescaped_key().get(key)) return fail(error_message(err));
    if (auto err = field.value().get(value)) return fail(error_message(err));
    if (key == "times") {
      if (auto err = value.get_bool().get(f.hasTimes)) return fail(error_message(err));
    } else if (key == "tags") {
      error_code err = eachMember(value, [&](std::string_view tag, ondemand::value v) {
        std::string_view version;
        if (auto e = v.get_string().get(version)) return e;
        f.distTags[std::string(tag)] = std::string(version);
        return SUCCESS;
      });
      if (err) return fail(error_message(err));
    } else if (key == "releases") {
      releases = true;
      ondemand::array list;
      if (auto err = value.get_array().get(list)) return fail(error_message(err));
      for (auto item : list) {
        ondemand::array fields;
        if (auto err = item.get_array().get(fields)) return fail(error_message(err));
        Release r;
        int n = 0;
        for (auto part : fields) {
          ondemand::value v;
          if (auto err = part.get(v)) return fail(error_message(err));
          std::string_view s;
          int64_t i = 0;
          bool isNull = false;
          error_code err = SUCCESS;
          // The part's position picks its field: version, publish time, publisher, flags.
          switch (n++) {
            case 0:
              err = v.get_string().get(s);
              r.version = std::string(s);
              break;
            case 1:
              // A null time leaves published empty.
              if (err = v.is_null().get(isNull); !err && !isNull) {
                err = v.get_int64().get(i);
                r.published = i;
              }
              break;
            case 2:
              err = v.get_string().get(s);
              r.publisher = std::string(s);
              break;
            case 3:
              err = v.get_int64().get(i);
              // Bit 1 is the install script and bit 2 provenance; other bits are ignored.
              r.installScript = (i & 1) != 0;
              r.provenance = (i & 2) != 0;
              break;
            default:
              return fail("a release has more than four parts");
          }
          if (err) return fail(error_message(err));
        }
        if (n != 4) return fail("a release has fewer than four parts");
        // A repeated version replaces the earlier one in its place.
        f.Put(std::move(r));
      }
    }
  }
  // An empty releases array is fine, but the member itself must be there.
  if (!releases) return fail("no releases");
  if (const char* rest = nullptr; !doc.current_location().get(rest)) return fail("text after the facts");
  return f;
}

}  // namespace quenlatch::trust
