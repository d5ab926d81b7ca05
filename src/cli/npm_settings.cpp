#include "cli/npm_settings.h"

#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "cli/commands.h"
#include "json/value.h"
#include "json/writer.h"
#include "process/process.h"
#include "state/state.h"

namespace quenlatch::cli {
namespace {

// npm is pointed at the public registry in plain HTTP so that it talks to
// the proxy without TLS; the proxy forwards to the configured upstream.
constexpr const char* kNpmRegistry = "http://registry.npmjs.org/";
// What npm answers for the registry when nobody set one.
constexpr const char* kNpmDefaultRegistry = "https://registry.npmjs.org/";
constexpr std::array<const char*, 3> kKeys = {"registry", "proxy", "https-proxy"};

using Values = std::map<std::string, std::string>;

int npm(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"npm"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::Run(argv, process::Output::kDiscard);
}

// The value npm has now, or "" when it has none of its own: unset, npm's
// default, or one of ours left by a set-up that was never torn down.
std::string currentValue(const std::string& key) {
  // Run from the root so that a project's .npmrc does not answer.
  Result<std::string> out = process::CaptureOutput(
      {"npm", "config", "get", key}, {.output = process::Output::kDiscard, .env = {}, .cwd = "/"});
  if (!out) return "";
  std::string v = *out;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  if (v == "null" || v == "undefined") return "";
  if (key == "registry" && (v == kNpmDefaultRegistry || v == kNpmRegistry)) return "";
  if (key == "proxy" && v.rfind("http://localhost:", 0) == 0) return "";
  return v;
}

void save(const Values& values) {
  const std::string path = state::NpmSavedPath();
  // A set-up that was not torn down already saved the user's own values.
  if (::access(path.c_str(), F_OK) == 0 || values.empty()) return;
  json::Writer w(json::Writer::Layout::kIndented);
  w.BeginObject();
  for (const auto& [k, v] : values) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  if (Status err = fs::MkdirAll(state::Dir()); err.ok()) {
    err = fs::ReplaceFile(path, w.str() + "\n", 0600);
    if (!err.ok()) io::Stderr("warning: cannot save npm settings: " + err.error().message() + "\n");
  }
}

Values loadSaved() {
  Values values;
  Result<std::string> text = fs::ReadFile(state::NpmSavedPath());
  if (!text) return values;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || doc->kind != json::Value::Kind::kObject) return values;
  for (const json::Member& m : doc->members) {
    if (m.value.kind == json::Value::Kind::kString) values[m.key] = m.value.text;
  }
  return values;
}

}  // namespace

void NpmSetup(int64_t port) {
  Values replaced;
  for (const char* key : kKeys) {
    if (std::string v = currentValue(key); !v.empty()) replaced[key] = v;
  }
  save(replaced);
  if (npm({"config", "set", "registry", kNpmRegistry}) != 0) {
    io::Stderr("error: npm not found or failed\n");
    ExitNow(1);
  }
  const std::string where = "localhost:" + std::to_string(port);
  npm({"config", "set", "proxy", "http://" + where});
  npm({"config", "set", "https-proxy", ""});
  io::Stdout("npm configured: registry=http proxy=" + where + " https-proxy=off\n");
}

void NpmTear() {
  const Values saved = loadSaved();
  for (const char* key : kKeys) {
    if (auto it = saved.find(key); it != saved.end()) {
      npm({"config", "set", key, it->second});
    } else {
      npm({"config", "delete", key});
    }
  }
  fs::RemoveAll(state::NpmSavedPath());
  io::Stdout(saved.empty() ? "npm config restored to defaults\n"
                           : "npm config restored to its earlier values\n");
}

}  // namespace quenlatch::cli
