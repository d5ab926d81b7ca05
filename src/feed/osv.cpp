/*
 * Decodes one OSV advisory record into an Advisory that holds the npm packages it names, and tests
 * a version against one of its spans. ParseAdvisory walks the decoded JSON through the member,
 * text and elements helpers. These turn a missing or wrongly typed value into a null, an empty
 * string or an empty array, so an absent field drops a case instead of failing the record.
 * addSpans turns each range's event list into Spans, and Covers then compares versions with
 * CompareVersions, where a bound that does not parse means no match.
 */
#include "feed/osv.h"

#include "feed/semver.h"
#include "json/value.h"

namespace quenlatch::feed {
namespace {

using Kind = json::Value::Kind;

// Null when v is not an object or has no member with that key.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (v.kind != Kind::kObject) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : v.members) {
    if (m.key == key) found = &m.value;  // the last one wins, as in every decode here
  }
  return found;
}

std::string text(const json::Value* v) { return v != nullptr && v->kind == Kind::kString ? v->text : ""; }

// The static empty vector lets a missing or non-array value be looped over as zero elements while
// still returning by reference.
const std::vector<json::Value>& elements(const json::Value* v) {
  static const std::vector<json::Value> none;
  return v != nullptr && v->kind == Kind::kArray ? v->elements : none;
}

// The events of one range, in order, as spans: each "introduced" opens one,
// "fixed" or "last_affected" closes the open one.
void addSpans(const json::Value& range, std::vector<Span>& out) {
  const std::string type = text(member(range, "type"));
  if (type != "SEMVER" && type != "ECOSYSTEM") return;
  std::optional<Span> open;
  for (const json::Value& event : elements(member(range, "events"))) {
    if (const json::Value* v = member(event, "introduced")) {
      // An introduced event while a span is still open ends that span with no upper bound:
      // introduced 1.0.0, introduced 2.0.0, fixed 2.1.0 give {1.0.0, "", ""} and {2.0.0, 2.1.0,
      // ""}.
      if (open) out.push_back(*open);
      open = Span{text(v), "", ""};
    } else if (const json::Value* f = member(event, "fixed"); f && open) {
      // A fixed or last_affected event with no open span is ignored, because the branch needs
      // open.
      open->fixed = text(f);
      out.push_back(*open);
      open.reset();
    } else if (const json::Value* l = member(event, "last_affected"); l && open) {
      open->lastAffected = text(l);
      out.push_back(*open);
      open.reset();
    }
  }
  // A span that is never closed stays open-ended and covers every later version.
  if (open) out.push_back(*open);
}

}  // namespace

Result<std::optional<Advisory>> ParseAdvisory(std::string_view json) {
  Result<json::Value> doc = json::Parse(json);
  if (!doc) return Error::Wrap("advisory", doc.error());
  if (doc->kind != Kind::kObject) return Error("advisory: not an object");
  Advisory a;
  a.id = text(member(*doc, "id"));
  // Not a malicious-package record: the result is empty and carries no error, so the caller passes
  // over the record.
  if (!a.id.starts_with("MAL-")) return std::optional<Advisory>();
  if (const json::Value* w = member(*doc, "withdrawn"); w != nullptr && w->kind != Kind::kNull) {
    return std::optional<Advisory>();
  }
  for (const json::Value& entry : elements(member(*doc, "affected"))) {
    const json::Value* pkg = member(entry, "package");
    if (pkg == nullptr) continue;
    const std::string ecosystem = text(member(*pkg, "ecosystem"));
    // An entry with no ecosystem string is kept as if it were npm.
    if (!ecosystem.empty() && ecosystem != "npm") continue;
    Affected af{text(member(*pkg, "name")), {}, {}};
    if (af.name.empty()) continue;
    for (const json::Value& v : elements(member(entry, "versions"))) {
      if (v.kind == Kind::kString && !v.text.empty()) af.versions.push_back(v.text);
    }
    for (const json::Value& range : elements(member(entry, "ranges"))) addSpans(range, af.spans);
    // A malicious package named with no versions at all is taken as malicious
    // in every version.
    if (member(entry, "versions") == nullptr && member(entry, "ranges") == nullptr)
      af.spans.push_back({"0", "", ""});
    // A versions or ranges key that is present but yields nothing, such as "versions": [] with no
    // ranges, leaves both lists empty and drops the entry, unlike an absent key.
    if (af.versions.empty() && af.spans.empty()) continue;
    a.affected.push_back(std::move(af));
  }
  if (a.affected.empty()) return std::optional<Advisory>();
  return std::optional<Advisory>(std::move(a));
}

bool Covers(const Span& span, std::string_view version) {
  const bool fromFirst = span.introduced.empty() || span.introduced == "0";
  // CompareVersions(version, version) serves only as a parse check. A version that does not parse
  // is covered only by a span from the first release that has neither upper bound.
  if (!CompareVersions(version, version)) return fromFirst && span.fixed.empty() && span.lastAffected.empty();
  if (!fromFirst) {
    const std::optional<int> c = CompareVersions(version, span.introduced);
    // An introduced bound that does not parse gives no comparison and so no match.
    if (!c || *c < 0) return false;
  }
  if (!span.fixed.empty()) {
    const std::optional<int> c = CompareVersions(version, span.fixed);
    // fixed is exclusive: for {1.0.0, 1.2.0}, 1.1.9 and 1.2.0-beta rank below 1.2.0 and are
    // covered, while 1.2.0 itself is not.
    return c && *c < 0;
  }
  if (!span.lastAffected.empty()) {
    const std::optional<int> c = CompareVersions(version, span.lastAffected);
    return c && *c <= 0;
  }
  return true;
}

}  // namespace quenlatch::feed
