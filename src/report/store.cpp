/*
 * Stores reports as files and reads them back. Save creates the directory and writes the report's
 * JSON under its identifier. Load checks the identifier with ValidID, reads and parses the file,
 * and passes the tree to Decode, wrapping each failure as a load error. Decode and decodeSignal
 * hand each known key to a callback by its position in the key list. Fields a document does not
 * mention keep the value they had, so Load's fresh Report leaves them at their defaults.
 */
#include "report/store.h"

#include <algorithm>

#include "base/fs.h"
#include "json/decode.h"

namespace quenlatch::report {
namespace {

Status decodeSignal(const json::Value& v, types::Signal& s) {
  // The callback's field is the key's index in this list, so the default branch handles index 2,
  // severity.
  return json::DecodeObject(v, "signal", {"rule", "message", "severity"},
                            [&](size_t field, const json::Value& m) {
                              switch (field) {
                                case 0:
                                  return json::DecodeString(m, "rule", s.rule);
                                case 1:
                                  return json::DecodeString(m, "message", s.message);
                                default:
                                  return json::DecodeInt(m, "severity", s.severity);
                              }
                            });
}

// An array replaces the list, decoding each element over the one already at
// its index; null removes the list.
Status decodeSignals(const json::Value& v, std::optional<std::vector<types::Signal>>& out) {
  if (v.kind == json::Value::Kind::kNull) {
    out.reset();
    return Status::Ok();
  }
  if (v.kind != json::Value::Kind::kArray) {
    return Error("json: cannot unmarshal " + std::string(json::KindName(v.kind)) + " into field signals");
  }
  // Starts from the existing list so each element is decoded over the one at its index; resize
  // then drops extra old entries or adds default ones. For example, an old list of three and an
  // array of one leave one signal, decoded over the old first.
  std::vector<types::Signal> list = out ? std::move(*out) : std::vector<types::Signal>{};
  list.resize(v.elements.size());
  for (size_t i = 0; i < v.elements.size(); ++i) {
    if (Status err = decodeSignal(v.elements[i], list[i]); !err.ok()) return err;
  }
  out = std::move(list);
  return Status::Ok();
}

// A NUL would cut the file name short ("plain\0" names "plain", without
// ".json"); other control characters name no report either.
bool hasControl(const std::string& id) {
  // Bytes below 0x20 and DEL (0x7f) count as control characters; the cast keeps bytes from 0x80 up
  // out of the first test.
  return std::any_of(id.begin(), id.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

bool ValidID(const std::string& id) {
  // Rejects empty, the two dot names, any path or drive separator, and control characters.
  return !(id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string::npos ||
           hasControl(id));
}

Status Decode(const json::Value& v, Report& r) {
  return json::DecodeObject(v, "report", {"report_id", "risk", "status", "signals", "summary"},
                            [&](size_t field, const json::Value& m) -> Status {
                              switch (field) {
                                case 0:
                                  return json::DecodeString(m, "report_id", r.id);
                                case 1:
                                  return json::DecodeInt(m, "risk", r.risk);
                                case 2:
                                  return json::DecodeString(m, "status", r.status);
                                case 3:
                                  return decodeSignals(m, r.signals);
                                default:
                                  return json::DecodeString(m, "summary", r.summary);
                              }
                            });
}

Status Save(const std::string& dir, const Report& r) {
  if (Status err = fs::MkdirAll(dir, 0755); !err.ok()) return Error::Wrap("save", err.error());
  // The identifier is put into the path as it is, and an existing file of that name is
  // overwritten.
  return fs::WriteFile(dir + "/" + r.id + ".json", JSON(r), 0644);
}

Result<Report> Load(const std::string& dir, const std::string& id) {
  // Refused before any read, so "../secret" fails even when that file exists.
  if (!ValidID(id)) return Error::Wrap("load", Error("invalid report id " + id));
  Result<std::string> text = fs::ReadFile(dir + "/" + id + ".json");
  if (!text) return Error::Wrap("load", text.error());
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return Error::Wrap("load", doc.error());
  // Default risk 0, empty strings and absent signals stay for any key the file omits.
  Report r;
  if (Status err = Decode(*doc, r); !err.ok()) return Error::Wrap("load", err.error());
  return r;
}

}  // namespace quenlatch::report
