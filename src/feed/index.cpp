/*
 * Keeps the known-malicious index as a map from package name to entries. Each entry is an advisory
 * id with its listed versions and version spans. Add drops anything the space-separated file could
 * not hold, and Lookup returns the id of the first entry, in insertion order, that matches.
 * Serialize writes the text form, and Parse reads it back, regrouping R lines onto the entry they
 * follow. Load and Save wrap the file reads and writes.
 */
#include "feed/index.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/fs.h"
#include "base/path.h"
#include "state/state.h"

namespace quenlatch::feed {
namespace {

constexpr std::string_view kMagic = "quenlatch-feed 1";

// A field of the file: no separators, no control characters, not empty.
bool plain(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Splits on single spaces, so "a  b" gives "a", "" and "b". An empty line gives no fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// In the file, "-" stands for an empty span bound, since a field itself cannot be empty.
std::string_view orEmpty(std::string_view field) { return field == "-" ? std::string_view() : field; }

// The whole string must be a number: "12x" fails because parsing stops before the x.
bool parseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void Index::Add(const Advisory& a) {
  // A bad id or name is dropped silently. Bad versions are filtered out one by one below.
  if (!plain(a.id)) return;
  bool added = false;
  for (const Affected& af : a.affected) {
    if (!plain(af.name)) continue;
    Entry e{a.id, {}, {}};
    std::copy_if(af.versions.begin(), af.versions.end(), std::back_inserter(e.versions),
                 [](const std::string& v) { return plain(v); });
    for (const Span& s : af.spans) {
      // A bound may be empty, but not "-", which would read back as empty.
      const auto ok = [](const std::string& v) { return v.empty() || (plain(v) && v != "-"); };
      if (ok(s.introduced) && ok(s.fixed) && ok(s.lastAffected)) e.spans.push_back(s);
    }
    // An affected package with nothing left to match is skipped rather than stored as an empty
    // entry.
    if (e.versions.empty() && e.spans.empty()) continue;
    byName_[af.name].push_back(std::move(e));
    added = true;
  }
  // Counts advisories with at least one stored entry, so an advisory that names two packages
  // counts once.
  if (added) ++records_;
}

std::optional<std::string> Index::Lookup(std::string_view name, std::string_view version) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  for (const Entry& e : it->second) {
    if (!version.empty() && std::find(e.versions.begin(), e.versions.end(), version) != e.versions.end()) {
      return e.id;
    }
    for (const Span& s : e.spans) {
      // With no version, only a span with no start (or 0) and no end matches: {"0","",""} matches,
      // while {"1.0.0","1.2.0",""} does not. With a version, Covers decides.
      if (version.empty()
              ? (s.introduced.empty() || s.introduced == "0") && s.fixed.empty() && s.lastAffected.empty()
              : Covers(s, version)) {
        return e.id;
      }
    }
  }
  return std::nullopt;
}

std::string Index::Serialize() const {
  // The updated and records values are written as stored, not recounted.
  std::string out = std::string(kMagic) + "\nupdated " + std::to_string(updated_) + "\nrecords " +
                    std::to_string(records_) + "\n";
  const auto field = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  for (const auto& [name, entries] : byName_) {
    for (const Entry& e : entries) {
      // Each entry writes one V line with all its versions, then one R line per span.
      if (!e.versions.empty()) {
        out += "V " + name + " " + e.id;
        for (const std::string& v : e.versions) out += " " + v;
        out += "\n";
      }
      for (const Span& s : e.spans) {
        out += "R " + name + " " + e.id + " " + field(s.introduced) + " " + field(s.fixed) + " " +
               field(s.lastAffected) + "\n";
      }
    }
  }
  return out;
}

Result<Index> Index::Parse(std::string_view text) {
  Index idx;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    const std::vector<std::string_view> f = fields(line);
    const auto bad = [&] { return Error("feed index: line " + std::to_string(lineNo) + ": malformed"); };
    // The first line must be the magic text exactly. The updated and records lines may come at any
    // later point.
    if (lineNo == 1) {
      if (line != kMagic) return Error("feed index: not a feed index");
    } else if (f.size() == 2 && f[0] == "updated") {
      if (!parseInt(f[1], idx.updated_)) return bad();
    } else if (f.size() == 2 && f[0] == "records") {
      if (!parseInt(f[1], idx.records_)) return bad();
    } else if (f.size() >= 4 && f[0] == "V") {
      // A V line always starts a new entry, with the remaining fields as its versions.
      std::vector<Entry>& entries = idx.byName_[std::string(f[1])];
      entries.push_back({std::string(f[2]), {f.begin() + 3, f.end()}, {}});
    } else if (f.size() == 6 && f[0] == "R") {
      std::vector<Entry>& entries = idx.byName_[std::string(f[1])];
      // An R line joins the previous entry when the ids match. That is how spans written after
      // their V line, or after each other, regroup into one entry.
      if (entries.empty() || entries.back().id != f[2]) entries.push_back({std::string(f[2]), {}, {}});
      entries.back().spans.push_back(
          {std::string(orEmpty(f[3])), std::string(orEmpty(f[4])), std::string(orEmpty(f[5]))});
    } else if (!line.empty()) {
      return bad();
    }
  }
  // Empty text is an error, but a lone magic line is a valid empty index.
  if (lineNo == 0) return Error("feed index: empty");
  return idx;
}

std::string IndexPath() { return path::Join(state::FeedDir(), "index.txt"); }

Result<Index> Load(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return text.error();
  return Index::Parse(*text);
}

Status Save(const std::string& path, const Index& index) {
  // Creating the directory first lets a save work in a fresh state directory.
  if (Status err = fs::MkdirAll(path::Dir(path)); !err.ok()) return err;
  return fs::ReplaceFile(path, index.Serialize());
}

std::string DescribeAge(int64_t updated, int64_t now) {
  const auto t = static_cast<std::time_t>(updated);
  std::tm tm{};
  char when[32] = "?";
  // If the time cannot be converted, the date stays "?".
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
  const int64_t age = now - updated;
  std::string ago;
  // An age of 7200 seconds gives "2 hours ago". Hours are used below 48 hours, so 172799 seconds
  // reads "47 hours ago" and 172800 reads "2 days ago".
  if (age < 0) {
    ago = "in the future";
  } else if (age < 3600) {
    ago = std::to_string(age / 60) + " minutes ago";
  } else if (age < 2 * 86400) {
    ago = std::to_string(age / 3600) + " hours ago";
  } else {
    ago = std::to_string(age / 86400) + " days ago";
  }
  return std::string(when) + " (" + ago + ")";
}

std::string Reason(const std::string& id) { return "known malicious package (" + id + ")"; }

}  // namespace quenlatch::feed
