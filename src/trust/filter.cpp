/*
 * Hides releases that are too young from a raw package document while keeping the rest of its
 * bytes. TooYoung uses the facts to pick the releases to hide. RemoveReleases then walks the text
 * with Spans. It copies each top-level member verbatim, except for three. In the "versions" and
 * "time" objects, only the surviving members are copied, byte for byte. "dist-tags" is rebuilt
 * from the facts rather than from the text, including any replacement "latest" chosen by
 * newestLeft. Spans assumes the text was already parsed once, so it only locates byte spans and
 * decodes keys.
 */
#include "trust/filter.h"

#include <unordered_set>

#include "feed/semver.h"
#include "json/value.h"
#include "json/writer.h"
#include "trust/settings.h"
#include "trust/signals.h"

namespace quenlatch::trust {
namespace {

// Converts the nanosecond minimum age to milliseconds, to compare it with publish ages, and back
// again for FormatAge.
constexpr int64_t kNanosPerMilli = 1000000;

// Walks a JSON text that has already been parsed once, so that only the
// byte spans of values are needed; every step still stays within bounds.
class Spans {
 public:
  explicit Spans(std::string_view s) : s_(s) {}

  size_t Skip(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }
  // The end of the string that starts at i (just past its closing quote).
  size_t StringEnd(size_t i) const {
    // A backslash skips the byte after it, so an escaped quote does not end the string. The result
    // is npos when no closing quote remains.
    for (++i; i < s_.size(); ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // The end of the value that starts at i.
  size_t ValueEnd(size_t i) const {
    if (i >= s_.size()) return std::string_view::npos;
    if (s_[i] == '"') return StringEnd(i);
    // A scalar such as a number, true, false or null ends at the first comma, closing bracket or
    // whitespace byte.
    if (s_[i] != '{' && s_[i] != '[') {
      while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' && s_[i] != '\n' &&
             s_[i] != '\r' && s_[i] != '\t')
        ++i;
      return i;
    }
    // Strings are jumped over whole, so brackets inside them are never counted. The --i offsets
    // the loop's own ++i. Braces and brackets share one depth counter, which relies on the text
    // being well formed.
    size_t depth = 0;
    for (; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '"') {
        i = StringEnd(i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  struct Member {
    size_t begin;       // the key's opening quote
    std::string key;    // decoded
    size_t valueBegin;  // the value's first byte
    size_t end;         // just past the value
  };

  // The members of the object that starts at i; false when it is not one.
  bool Members(size_t i, std::vector<Member>& out) const {
    // On failure, members already pushed stay in out. An empty object is a success that appends
    // nothing.
    if (i >= s_.size() || s_[i] != '{') return false;
    i = Skip(i + 1);
    if (i < s_.size() && s_[i] == '}') return true;
    for (;;) {
      // Any break from the pattern key, colon, value, then comma or closing brace returns false.
      if (i >= s_.size() || s_[i] != '"') return false;
      Member m;
      m.begin = i;
      const size_t keyEnd = StringEnd(i);
      if (keyEnd == std::string_view::npos) return false;
      m.key = decodeKey(s_.substr(i, keyEnd - i));
      i = Skip(keyEnd);
      if (i >= s_.size() || s_[i] != ':') return false;
      m.valueBegin = Skip(i + 1);
      m.end = ValueEnd(m.valueBegin);
      if (m.end == std::string_view::npos) return false;
      out.push_back(std::move(m));
      // The next member starts after the value and any whitespace; only a comma or the closing
      // brace may follow.
      i = Skip(out.back().end);
      if (i < s_.size() && s_[i] == '}') return true;
      if (i >= s_.size() || s_[i] != ',') return false;
      i = Skip(i + 1);
    }
  }

  std::string_view Text(size_t b, size_t e) const { return s_.substr(b, e - b); }

 private:
  static std::string decodeKey(std::string_view quoted) {
    // A key without escapes is its text minus the two quotes. A key with escapes is decoded by the
    // JSON parser, and becomes an empty string if that fails.
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    Result<json::Value> v = json::Parse(quoted);
    return v ? v->text : std::string();
  }

  std::string_view s_;
};

// Any hyphen marks a prerelease, as in 2.0.0-beta.1.
bool stable(std::string_view v) { return v.find('-') == std::string_view::npos; }

// The highest of the releases left, stable ones first.
std::string newestLeft(const Facts& facts, const std::unordered_set<std::string>& hidden) {
  std::string best;
  bool bestStable = false;
  for (const Release& r : facts.releases) {
    // Skips hidden releases, and those whose version CompareVersions gives no result for even when
    // compared with itself.
    if (hidden.count(r.version) || !feed::CompareVersions(r.version, r.version)) continue;
    const bool s = stable(r.version);
    // A stable release always displaces a prerelease best. Otherwise only a strictly higher
    // version of the same kind does. For example, with 1.0.0 and 2.0.0-beta.1 left, 1.0.0 wins.
    if (best.empty() || (s && !bestStable) ||
        (s == bestStable && feed::CompareVersions(r.version, best).value_or(0) > 0)) {
      best = r.version;
      bestStable = s;
    }
  }
  return best;
}

std::string keptMembers(const Spans& sp, const std::vector<Spans::Member>& members,
                        const std::unordered_set<std::string>& hidden) {
  std::string out = "{";
  for (const Spans::Member& m : members) {
    if (hidden.count(m.key)) continue;
    // Members are joined by single commas, dropping the whitespace that separated them. A size
    // above 1 means a member already follows the opening brace.
    if (out.size() > 1) out.push_back(',');
    out.append(sp.Text(m.begin, m.end));
  }
  out.push_back('}');
  return out;
}

std::string distTags(const Facts& facts, const std::unordered_set<std::string>& hidden) {
  json::Writer w;
  w.BeginObject();
  // The first pass only learns whether "latest" named a hidden release.
  bool latestDropped = false;
  for (const auto& [tag, version] : facts.distTags) {
    if (!hidden.count(version)) continue;
    latestDropped = latestDropped || tag == "latest";
  }
  // The replacement latest is written first. It is left out entirely when no release remains, so
  // the tags object may end up empty.
  if (latestDropped) {
    const std::string latest = newestLeft(facts, hidden);
    if (!latest.empty()) {
      w.Key("latest");
      w.String(latest);
    }
  }
  for (const auto& [tag, version] : facts.distTags) {
    // Tags naming hidden releases are dropped. The original latest is skipped because it was
    // replaced above.
    if (hidden.count(version) || (latestDropped && tag == "latest")) continue;
    w.Key(tag);
    w.String(version);
  }
  w.EndObject();
  return w.take();
}

}  // namespace

std::vector<Hidden> TooYoung(const Facts& facts, int64_t minAge, int64_t nowMillis) {
  std::vector<Hidden> out;
  // A zero or negative minimum hides nothing.
  if (minAge <= 0) return out;
  for (const Release& r : facts.releases) {
    std::optional<int64_t> age = AgeMillis(r, nowMillis);
    // A release without a publish time gives no age and stays. For example, 72 h is
    // 259200000000000 ns, or 259200000 ms. A release 5 h old (18000000 ms) is below that and is
    // hidden.
    if (age && *age < minAge / kNanosPerMilli) out.push_back({r.version, *age});
  }
  return out;
}

Result<std::string> RemoveReleases(std::string_view doc, const Facts& facts, const std::vector<Hidden>& hidden) {
  // With nothing to hide, the input comes back unchanged, byte for byte.
  if (hidden.empty()) return std::string(doc);
  std::unordered_set<std::string> names;
  for (const Hidden& h : hidden) names.insert(h.version);
  const Spans sp(doc);
  std::vector<Spans::Member> top;
  const size_t start = sp.Skip(0);
  if (!sp.Members(start, top)) return Error("package document: not an object");
  std::string out;
  out.reserve(doc.size());
  // Whitespace before the top-level object is kept. Bytes between members and after the closing
  // brace are not.
  out.append(doc.substr(0, start));
  out.push_back('{');
  for (size_t n = 0; n < top.size(); ++n) {
    const Spans::Member& m = top[n];
    if (n) out.push_back(',');
    // The key, the colon and any whitespace before the value are copied as they came.
    out.append(sp.Text(m.begin, m.valueBegin));
    if (m.key == "versions" || m.key == "time") {
      std::vector<Spans::Member> inner;
      if (!sp.Members(m.valueBegin, inner)) {
        out.append(sp.Text(m.valueBegin, m.end));  // null: nothing to remove
        continue;
      }
      out.append(keptMembers(sp, inner, names));
    } else if (m.key == "dist-tags" && doc[m.valueBegin] == '{') {
      out.append(distTags(facts, names));
    } else {
      out.append(sp.Text(m.valueBegin, m.end));
    }
  }
  out.push_back('}');
  return out;
}

std::string DescribeHidden(const std::vector<Hidden>& hidden) {
  std::string out;
  for (const Hidden& h : hidden) {
    if (!out.empty()) out += ", ";
    // Ages are clamped at zero, because a publish time after nowMillis gives a negative age. They
    // are then turned into nanoseconds for FormatAge, so 18000000 ms prints as "5 h".
    out += h.version + " (" + FormatAge(std::max<int64_t>(h.ageMillis, 0) * kNanosPerMilli) + " old)";
  }
  return out;
}

}  // namespace quenlatch::trust
