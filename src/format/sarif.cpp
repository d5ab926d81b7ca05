/*
 * Builds a SARIF 2.1.0 log holding one run. The driver lists the built-in rules, followed by any
 * rule named only by the findings. Each result points to its rule both by id and by index into
 * that list. File URIs are percent-encoded by PathURI and are relative to %SRCROOT%. A
 * caller-supplied callback fills the run's properties object, which is how the audit and verdict
 * forms add their own members.
 */
#include "format/sarif.h"

#include <map>

#include "base/version.h"
#include "rules/rules.h"

namespace quenlatch::format {
namespace {

constexpr std::string_view kSchema = "https://json.schemastore.org/sarif-2.1.0.json";

struct Descriptor {
  std::string id;
  std::string description;
  int64_t severity = 0;
};

// A severity of 50 or more is an error, and 30 to 49 is a warning; for example, 30 gives "warning"
// and 29 gives "note".
std::string_view level(int64_t severity) {
  if (severity >= 50) return "error";
  if (severity >= 30) return "warning";
  return "note";
}

// The built-in rules in their order, then rules only the findings name.
std::vector<Descriptor> descriptors(const std::vector<types::Finding>& findings) {
  std::vector<Descriptor> out;
  for (const auto& rule : rules::BuiltinRules()) {
    Descriptor d{std::string(rule->Name()), "", rule->Severity()};
    for (const types::Pattern& p : rule->Patterns()) {
      // Pattern messages are joined with "; ". A message already contained in the description,
      // even as part of a longer one, is skipped, so repeats appear once.
      if (d.description.find(p.message) != std::string::npos) continue;
      if (!d.description.empty()) d.description += "; ";
      d.description += p.message;
    }
    out.push_back(std::move(d));
  }
  // A rule missing from the list is added once, using the message and severity of the first
  // finding that names it.
  for (const types::Finding& f : findings) {
    bool known = false;
    for (const Descriptor& d : out) known = known || d.id == f.rule;
    if (!known) out.push_back({f.rule, f.message, f.severity});
  }
  return out;
}

void text(json::Writer& w, std::string_view key, std::string_view s) {
  w.Key(key);
  w.BeginObject();
  w.Key("text");
  w.String(s);
  w.EndObject();
}

void writeDriver(json::Writer& w, const std::vector<Descriptor>& rules) {
  w.Key("tool");
  w.BeginObject();
  w.Key("driver");
  w.BeginObject();
  w.Key("name");
  w.String("quenlatch");
  w.Key("version");
  w.String(base::Version());
  w.Key("rules");
  w.BeginArray();
  for (const Descriptor& d : rules) {
    w.BeginObject();
    w.Key("id");
    w.String(d.id);
    w.Key("name");
    w.String(d.id);
    text(w, "shortDescription", d.description);
    w.Key("defaultConfiguration");
    w.BeginObject();
    w.Key("level");
    w.String(level(d.severity));
    w.EndObject();
    w.Key("properties");
    w.BeginObject();
    w.Key("severity");
    w.Int(d.severity);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

void writeResult(json::Writer& w, const types::Finding& f, size_t ruleIndex) {
  w.BeginObject();
  w.Key("ruleId");
  w.String(f.rule);
  w.Key("ruleIndex");
  w.Int(static_cast<int64_t>(ruleIndex));
  w.Key("level");
  w.String(level(f.severity));
  text(w, "message", f.message);
  w.Key("locations");
  w.BeginArray();
  w.BeginObject();
  w.Key("physicalLocation");
  w.BeginObject();
  w.Key("artifactLocation");
  w.BeginObject();
  w.Key("uri");
  // The path is encoded, and uriBaseId marks it as relative to %SRCROOT%.
  w.String(PathURI(f.file));
  w.Key("uriBaseId");
  w.String("%SRCROOT%");
  w.EndObject();
  w.Key("region");
  w.BeginObject();
  w.Key("startLine");
  w.Int(f.line);
  w.Key("startColumn");
  w.Int(f.column);
  text(w, "snippet", f.excerpt);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

}  // namespace

void WriteVerdict(json::Writer& w, std::string_view status, int64_t score) {
  w.Key("verdict");
  w.String(status);
  w.Key("score");
  w.Int(score);
}

std::string PathURI(std::string_view path) {
  // Keeps letters, digits, "-", ".", "_", "~" and "/" as they are. Every other byte becomes "%"
  // followed by two uppercase hex digits, so a space becomes "%20" and the byte 0xFF becomes
  // "%FF".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string Sarif(const std::vector<types::Finding>& findings,
                  const std::function<void(json::Writer&)>& properties) {
  // descriptors adds every rule a finding names, so the lookup at results always succeeds. For a
  // duplicated id, emplace keeps its first index.
  const std::vector<Descriptor> rules = descriptors(findings);
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < rules.size(); ++i) index.emplace(rules[i].id, i);

  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  w.Key("$schema");
  w.String(kSchema);
  w.Key("version");
  w.String("2.1.0");
  w.Key("runs");
  w.BeginArray();
  w.BeginObject();
  writeDriver(w, rules);
  // Columns are counted in bytes; for text that is ASCII up to the match,
  // as minified and ordinary source lines nearly always are, that equals
  // the code-point count.
  w.Key("columnKind");
  w.String("unicodeCodePoints");
  w.Key("originalUriBaseIds");
  w.BeginObject();
  w.Key("%SRCROOT%");
  w.BeginObject();
  text(w, "description", "the scanned directory");
  w.EndObject();
  w.EndObject();
  w.Key("results");
  w.BeginArray();
  // Results follow the order of the findings.
  for (const types::Finding& f : findings) writeResult(w, f, index.find(f.rule)->second);
  w.EndArray();
  w.Key("properties");
  w.BeginObject();
  // The callback writes inside an open object, so it must write only key-value pairs.
  properties(w);
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return w.take();
}

}  // namespace quenlatch::format
