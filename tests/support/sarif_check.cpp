/*
 * Checks a SARIF log against a fixed table of object definitions, each giving its required and
 * allowed member names. Checker holds the list of problems, and its Object method applies one
 * definition to one JSON value. The free functions walk the log from the top down: runs, then each
 * run's tool driver and rules, then its results and their locations. Each check adds a problem
 * with a JSON-like path and does not stop the walk. The rule ids collected from a run's driver are
 * used to check that run's results, so the driver must be walked before the results.
 */
#include "support/sarif_check.h"

#include <algorithm>
#include <map>

#include "json/value.h"

namespace quenlatch::testing {
namespace {

using json::Value;
using Kind = Value::Kind;

// One object definition of the schema: its required and allowed members,
// and the definition or kind of each member we check further.
struct Def {
  // Members that must be present; an empty list allows an object with no members at all.
  std::vector<std::string> required;
  // Every member name the definition accepts; any other key is reported, even when the object is
  // otherwise valid.
  std::vector<std::string> allowed;
};

// Built once on first use and shared by every check. at() in Object throws for a name missing from
// this table.
const std::map<std::string, Def>& defs() {
  static const std::map<std::string, Def> d = {
      {"sarifLog",
       {{"version", "runs"}, {"$schema", "version", "runs", "inlineExternalProperties", "properties"}}},
      {"run",
       {{"tool"},
        {"tool",
         "invocations",
         "conversion",
         "language",
         "versionControlProvenance",
         "originalUriBaseIds",
         "artifacts",
         "logicalLocations",
         "graphs",
         "results",
         "automationDetails",
         "runAggregates",
         "baselineGuid",
         "redactionTokens",
         "defaultEncoding",
         "defaultSourceLanguage",
         "newlineSequences",
         "columnKind",
         "externalPropertyFileReferences",
         "threadFlowLocations",
         "taxonomies",
         "addresses",
         "translations",
         "policies",
         "webRequests",
         "webResponses",
         "specialLocations",
         "properties"}}},
      {"tool", {{"driver"}, {"driver", "extensions", "properties"}}},
      {"toolComponent",
       {{"name"},
        {"guid",
         "name",
         "organization",
         "product",
         "productSuite",
         "shortDescription",
         "fullDescription",
         "fullName",
         "version",
         "semanticVersion",
         "dottedQuadFileVersion",
         "releaseDateUtc",
         "downloadUri",
         "informationUri",
         "globalMessageStrings",
         "notifications",
         "rules",
         "taxa",
         "locations",
         "language",
         "contents",
         "isComprehensive",
         "localizedDataSemanticVersion",
         "minimumRequiredLocalizedDataSemanticVersion",
         "associatedComponent",
         "translationMetadata",
         "supportedTaxonomies",
         "properties"}}},
      {"reportingDescriptor",
       {{"id"},
        {"id", "deprecatedIds", "guid", "deprecatedGuids", "name", "deprecatedNames", "shortDescription",
         "fullDescription", "messageStrings", "defaultConfiguration", "helpUri", "help", "relationships",
         "properties"}}},
      {"reportingConfiguration", {{}, {"enabled", "level", "rank", "parameters", "properties"}}},
      {"multiformatMessageString", {{"text"}, {"text", "markdown", "properties"}}},
      {"message", {{}, {"text", "markdown", "id", "arguments", "properties"}}},
      {"result",
       {{"message"},
        {"ruleId",
         "ruleIndex",
         "rule",
         "kind",
         "level",
         "message",
         "analysisTarget",
         "locations",
         "guid",
         "correlationGuid",
         "occurrenceCount",
         "partialFingerprints",
         "fingerprints",
         "stacks",
         "codeFlows",
         "graphs",
         "graphTraversals",
         "relatedLocations",
         "suppressions",
         "baselineState",
         "rank",
         "attachments",
         "hostedViewerUri",
         "workItemUris",
         "provenance",
         "fixes",
         "taxa",
         "webRequest",
         "webResponse",
         "properties"}}},
      {"location",
       {{},
        {"id", "physicalLocation", "logicalLocations", "message", "annotations", "relationships",
         "properties"}}},
      {"physicalLocation", {{}, {"address", "artifactLocation", "region", "contextRegion", "properties"}}},
      {"artifactLocation", {{}, {"uri", "uriBaseId", "index", "description", "properties"}}},
      {"region",
       {{},
        {"startLine", "startColumn", "endLine", "endColumn", "charOffset", "charLength", "byteOffset",
         "byteLength", "snippet", "message", "sourceLanguage", "properties"}}},
      {"artifactContent", {{}, {"text", "binary", "rendered", "properties"}}},
  };
  return d;
}

class Checker {
 public:
  std::vector<std::string> problems;

  // Reports a non-object and stops there, because the member checks would mean nothing. Otherwise
  // it reports each missing required key and each unknown key separately, so {"runs":[],"x":1} as
  // a sarifLog gives both "missing required version" and "member not allowed: x".
  void Object(const Value& v, const std::string& def, const std::string& path) {
    if (v.kind != Kind::kObject) return fail(path, "not an object");
    const Def& d = defs().at(def);
    for (const std::string& key : d.required) {
      if (!find(v, key)) fail(path, "missing required " + key);
    }
    for (const json::Member& m : v.members) {
      if (std::find(d.allowed.begin(), d.allowed.end(), m.key) == d.allowed.end()) {
        fail(path, "member not allowed: " + m.key);
      }
    }
  }

  // An absent member passes; only a present value of another kind is reported.
  void ExpectKind(const Value* v, Value::Kind k, const std::string& path) {
    if (v != nullptr && v->kind != k) fail(path, "wrong kind");
  }

  // Accepts only number text made of digits and minus signs, so "1.5" and "1e3" fail; with min 1,
  // "0" also fails.
  void MinInt(const Value* v, long min, const std::string& path) {
    if (v == nullptr) return;
    if (v->kind != Kind::kNumber || v->text.find_first_not_of("-0123456789") != std::string::npos ||
        std::stol(v->text) < min) {
      fail(path, "not an integer of at least " + std::to_string(min));
    }
  }

  // Linear scan that returns the first member with the key; the pointer lives only as long as v.
  static const Value* find(const Value& v, const std::string& key) {
    for (const json::Member& m : v.members) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  }

  void fail(const std::string& path, const std::string& what) { problems.push_back(path + ": " + what); }
};

// An absent level passes. A present one must be a string equal to one of the four names, so
// "Error" and the number 3 both fail.
void checkLevel(Checker& c, const Value* level, const std::string& path) {
  if (level == nullptr) return;
  static const std::vector<std::string> kLevels = {"none", "note", "warning", "error"};
  if (level->kind != Kind::kString ||
      std::find(kLevels.begin(), kLevels.end(), level->text) == kLevels.end()) {
    c.fail(path, "bad level");
  }
}

// ruleIds gets one entry per rule in array order, with "" when a rule has no id, so position i
// always matches ruleIndex i.
void checkDriver(Checker& c, const Value& driver, const std::string& path,
                 std::vector<std::string>& ruleIds) {
  c.Object(driver, "toolComponent", path);
  c.ExpectKind(Checker::find(driver, "name"), Kind::kString, path + ".name");
  const Value* rules = Checker::find(driver, "rules");
  if (rules == nullptr) return;
  for (size_t i = 0; i < rules->elements.size(); ++i) {
    const Value& r = rules->elements[i];
    const std::string rp = path + ".rules[" + std::to_string(i) + "]";
    c.Object(r, "reportingDescriptor", rp);
    const Value* id = Checker::find(r, "id");
    ruleIds.push_back(id != nullptr ? id->text : "");
    if (const Value* sd = Checker::find(r, "shortDescription")) {
      c.Object(*sd, "multiformatMessageString", rp + ".shortDescription");
    }
    if (const Value* dc = Checker::find(r, "defaultConfiguration")) {
      c.Object(*dc, "reportingConfiguration", rp + ".defaultConfiguration");
      checkLevel(c, Checker::find(*dc, "level"), rp + ".defaultConfiguration.level");
    }
  }
}

// Problems below the physical location are labelled with the location's path plus the member name,
// not the full nested path.
void checkLocation(Checker& c, const Value& loc, const std::string& path) {
  c.Object(loc, "location", path);
  const Value* pl = Checker::find(loc, "physicalLocation");
  if (pl == nullptr) return;
  c.Object(*pl, "physicalLocation", path + ".physicalLocation");
  if (const Value* al = Checker::find(*pl, "artifactLocation")) {
    c.Object(*al, "artifactLocation", path + ".artifactLocation");
    const Value* uri = Checker::find(*al, "uri");
    c.ExpectKind(uri, Kind::kString, path + ".uri");
    // A relative reference: no scheme, no query, no fragment, no space.
    if (uri != nullptr && uri->text.find_first_of(":?# ") != std::string::npos) c.fail(path, "bad uri");
  }
  if (const Value* region = Checker::find(*pl, "region")) {
    c.Object(*region, "region", path + ".region");
    c.MinInt(Checker::find(*region, "startLine"), 1, path + ".startLine");
    c.MinInt(Checker::find(*region, "startColumn"), 1, path + ".startColumn");
    if (const Value* snippet = Checker::find(*region, "snippet")) {
      c.Object(*snippet, "artifactContent", path + ".snippet");
    }
  }
}

void checkResult(Checker& c, const Value& r, const std::string& path, const std::vector<std::string>& ids) {
  c.Object(r, "result", path);
  if (const Value* m = Checker::find(r, "message")) {
    c.Object(*m, "message", path + ".message");
    // A message needs text or an id to be displayable; an object with only markdown or arguments
    // is reported.
    if (Checker::find(*m, "text") == nullptr && Checker::find(*m, "id") == nullptr)
      c.fail(path, "empty message");
  }
  checkLevel(c, Checker::find(r, "level"), path + ".level");
  const Value* index = Checker::find(r, "ruleIndex");
  c.MinInt(index, -1, path + ".ruleIndex");
  const Value* ruleId = Checker::find(r, "ruleId");
  // The pair is checked only when both are present. For example, with ids {"A","B"}, ruleIndex 1
  // with ruleId "B" passes, and ruleId "A" fails.
  if (index != nullptr && ruleId != nullptr) {
    const size_t i = std::stoul(index->text);
    if (i >= ids.size() || ids[i] != ruleId->text) c.fail(path, "ruleIndex does not name ruleId");
  }
  if (const Value* locs = Checker::find(r, "locations")) {
    for (size_t i = 0; i < locs->elements.size(); ++i) {
      checkLocation(c, locs->elements[i], path + ".locations[" + std::to_string(i) + "]");
    }
  }
}

}  // namespace

// Parses the text first. A parse failure returns a single problem, because no structure can be
// checked.
std::vector<std::string> CheckSarif(const std::string& text) {
  Result<Value> doc = json::Parse(text);
  if (!doc) return {"not JSON: " + doc.error().message()};
  Checker c;
  c.Object(*doc, "sarifLog", "$");
  const Value* version = Checker::find(*doc, "version");
  // Compares the exact text, so a missing version and a different one give the same problem.
  if (version == nullptr || version->text != "2.1.0") c.fail("$.version", "not 2.1.0");
  const Value* runs = Checker::find(*doc, "runs");
  // Without a runs array, the problem has already been recorded by Object, and there is nothing
  // further to walk.
  if (runs == nullptr || runs->kind != Kind::kArray) return c.problems;
  for (size_t i = 0; i < runs->elements.size(); ++i) {
    const Value& run = runs->elements[i];
    const std::string path = "$.runs[" + std::to_string(i) + "]";
    c.Object(run, "run", path);
    // Rule indices are relative to each run's own driver, so the list starts empty for every run.
    std::vector<std::string> ids;
    if (const Value* tool = Checker::find(run, "tool")) {
      c.Object(*tool, "tool", path + ".tool");
      if (const Value* driver = Checker::find(*tool, "driver"))
        checkDriver(c, *driver, path + ".tool.driver", ids);
    }
    if (const Value* ck = Checker::find(run, "columnKind")) {
      // Only the two column kinds listed are accepted; any other text, including a non-string,
      // fails.
      if (ck->text != "utf16CodeUnits" && ck->text != "unicodeCodePoints") c.fail(path, "bad columnKind");
    }
    c.ExpectKind(Checker::find(run, "properties"), Kind::kObject, path + ".properties");
    if (const Value* results = Checker::find(run, "results")) {
      for (size_t k = 0; k < results->elements.size(); ++k) {
        checkResult(c, results->elements[k], path + ".results[" + std::to_string(k) + "]", ids);
      }
    }
  }
  return c.problems;
}

}  // namespace quenlatch::testing
