#include "report/findings.h"

#include "base/fs.h"
#include "json/decode.h"
#include "report/report.h"

namespace quenlatch::report {
namespace {

Status decodeFinding(const json::Value& v, types::Finding& f) {
  return json::DecodeObject(v, "finding",
                            {"rule", "message", "severity", "file", "line", "column", "excerpt"},
                            [&](size_t field, const json::Value& m) -> Status {
                              switch (field) {
                                case 0:
                                  return json::DecodeString(m, "rule", f.rule);
                                case 1:
                                  return json::DecodeString(m, "message", f.message);
                                case 2:
                                  return json::DecodeInt(m, "severity", f.severity);
                                case 3:
                                  return json::DecodeString(m, "file", f.file);
                                case 4:
                                  return json::DecodeInt(m, "line", f.line);
                                case 5:
                                  return json::DecodeInt(m, "column", f.column);
                                default:
                                  return json::DecodeString(m, "excerpt", f.excerpt);
                              }
                            });
}

Status decodeList(const json::Value& v, std::vector<types::Finding>& out) {
  if (v.kind == json::Value::Kind::kNull) return Status::Ok();
  if (v.kind != json::Value::Kind::kArray) {
    return Error("json: cannot unmarshal " + std::string(json::KindName(v.kind)) + " into field findings");
  }
  out.assign(v.elements.size(), types::Finding{});
  for (size_t i = 0; i < v.elements.size(); ++i) {
    if (Status err = decodeFinding(v.elements[i], out[i]); !err.ok()) return err;
  }
  return Status::Ok();
}

bool refusedID(const std::string& id) {
  return id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos;
}

}  // namespace

void WriteFinding(json::Writer& w, const types::Finding& f) {
  w.BeginObject();
  WriteRuleMembers(w, f.rule, f.message, f.severity);
  w.Key("file");
  w.String(f.file);
  w.Key("line");
  w.Int(f.line);
  w.Key("column");
  w.Int(f.column);
  w.Key("excerpt");
  w.String(f.excerpt);
  w.EndObject();
}

void WriteFindings(json::Writer& w, const Findings& f) {
  w.Key("findings");
  w.BeginArray();
  for (const types::Finding& x : f.list) WriteFinding(w, x);
  w.EndArray();
  w.Key("findings_omitted");
  w.Int(f.omitted);
}

Status DecodeFindings(const json::Value& object, Findings& f) {
  return json::DecodeObject(object, "findings", {"findings", "findings_omitted"},
                            [&](size_t field, const json::Value& m) -> Status {
                              if (field == 0) return decodeList(m, f.list);
                              return json::DecodeInt(m, "findings_omitted", f.omitted);
                            });
}

std::string FindingsJSON(const std::string& id, const Findings& f) {
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  w.Key("report_id");
  w.String(id);
  WriteFindings(w, f);
  w.EndObject();
  return w.str();
}

Result<Findings> ParseFindings(const std::string& text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return doc.error();
  Findings f;
  if (Status err = DecodeFindings(*doc, f); !err.ok()) return err.error();
  return f;
}

Status SaveFindings(const std::string& dir, const std::string& id, const Findings& f) {
  if (refusedID(id)) return Error::Wrap("save findings", Error("invalid report id " + id));
  if (Status err = fs::MkdirAll(dir, 0755); !err.ok()) return Error::Wrap("save findings", err.error());
  if (Status err = fs::ReplaceFile(dir + "/" + id + ".json", FindingsJSON(id, f), 0644); !err.ok()) {
    return Error::Wrap("save findings", err.error());
  }
  return Status::Ok();
}

Result<Findings> LoadFindings(const std::string& dir, const std::string& id) {
  if (refusedID(id)) return Error::Wrap("load findings", Error("invalid report id " + id));
  Result<std::string> text = fs::ReadFile(dir + "/" + id + ".json");
  if (!text) return Error::Wrap("load findings", text.error());
  Result<Findings> f = ParseFindings(*text);
  if (!f) return Error::Wrap("load findings", f.error());
  return f;
}

}  // namespace quenlatch::report
