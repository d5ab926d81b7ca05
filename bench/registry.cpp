// A small npm registry for benchmarks: serves every *.tgz of a directory and
// a package document for each name, made from the package.json inside each
// of its tarballs.
//
//   registry PORT DIR PUBLIC_BASE [DELAY_MS [MAX_AGE]]
//
// PUBLIC_BASE is the registry address written into the documents' tarball
// URLs (for example http://registry.test/ when npm reaches it through the
// proxy). DELAY_MS holds every answer back that long, as a registry that
// far away would be. Documents carry publish times long past, an ETag
// (answered 304 when it matches) and a max-age of MAX_AGE seconds (five
// minutes unless told, as the public registry's). Each document request is logged on stderr. Runs
// until interrupted.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "http/server.h"
#include "json/value.h"
#include "json/writer.h"

using namespace quenlatch;

namespace {

std::string integrity(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha512(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return "sha512-" + b64;
}

// The package.json from inside a tarball.
std::optional<std::string> packageJSON(const std::string& tgz) {
  io::MemoryReader in(tgz);
  auto gz = archive::GzipReader::Open(in);
  if (!gz) return std::nullopt;
  archive::TarReader tar(**gz);
  for (;;) {
    auto h = tar.Next();
    if (!h || !*h) return std::nullopt;
    // The manifest one directory down: "package/" as npm packs, or
    // whatever other packers named the directory.
    const std::string& name = (*h)->name;
    const size_t slash = name.find('/');
    if (slash == std::string::npos || name.substr(slash + 1) != "package.json") continue;
    std::string out(static_cast<size_t>((*h)->size), '\0');
    size_t have = 0;
    while (have < out.size()) {
      auto n = tar.Read(out.data() + have, out.size() - have);
      if (!n || *n == 0) return std::nullopt;
      have += *n;
    }
    return out;
  }
}

std::string member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members) {
    if (m.key == key) return m.value.text;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: registry PORT DIR PUBLIC_BASE [DELAY_MS [MAX_AGE]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string base = argv[3];
  const std::chrono::milliseconds delay(argc >= 5 ? std::atoi(argv[4]) : 0);
  const std::string cacheControl = "public, max-age=" + std::string(argc >= 6 ? argv[5] : "300");
  std::map<std::string, std::string> tarballs, docs;
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> versions;  // url, integrity
  for (const auto& e : std::filesystem::directory_iterator(argv[2])) {
    if (e.path().extension() != ".tgz") continue;
    auto data = fs::ReadFile(e.path());
    if (!data) continue;
    auto pj = packageJSON(*data);
    auto doc = pj ? json::Parse(*pj) : Result<json::Value>(Error("no package.json"));
    if (!doc) continue;
    const std::string name = member(*doc, "name"), version = member(*doc, "version");
    // Where the public registry keeps it, whatever the file is called.
    const std::string tarballPath = name + "/-/" + name.substr(name.rfind('/') + 1) + "-" + version + ".tgz";
    versions[name][version] = {base + tarballPath, integrity(*data)};
    tarballs["/" + tarballPath] = std::move(*data);
    std::printf("%s@%s\n", name.c_str(), version.c_str());
  }
  // One document per name, with every version the directory holds; the
  // highest in text order is "latest".
  for (const auto& [name, byVersion] : versions) {
    json::Writer w;
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("dist-tags");
    w.BeginObject();
    w.Key("latest");
    w.String(byVersion.rbegin()->first);
    w.EndObject();
    w.Key("versions");
    w.BeginObject();
    for (const auto& [version, dist] : byVersion) {
      w.Key(version);
      w.BeginObject();
      w.Key("name");
      w.String(name);
      w.Key("version");
      w.String(version);
      w.Key("dist");
      w.BeginObject();
      w.Key("tarball");
      w.String(dist.first);
      w.Key("integrity");
      w.String(dist.second);
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
    w.Key("time");
    w.BeginObject();
    w.Key("created");
    w.String("2024-01-01T00:00:00.000Z");
    for (const auto& entry : byVersion) {
      w.Key(entry.first);
      w.String("2024-01-01T00:00:00.000Z");
    }
    w.EndObject();
    w.EndObject();
    docs["/" + name] = w.take();
  }
  std::fflush(stdout);
  std::map<std::string, std::string> etags;
  for (const auto& [path, doc] : docs) etags[path] = "\"" + std::to_string(std::hash<std::string>{}(doc)) + "\"";
  http::Server server(port, [&](http::ResponseWriter& w, http::Request& r) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (auto t = tarballs.find(r.path); t != tarballs.end()) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(t->second);
    } else if (auto d = docs.find(r.path); d != docs.end()) {
      const std::string& etag = etags.at(r.path);
      const bool unchanged = r.headers.Get("If-None-Match") == etag;
      std::fprintf(stderr, "document %s %d\n", r.path.c_str(), unchanged ? 304 : 200);
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("ETag", etag);
      w.Header().Set("Cache-Control", cacheControl);
      if (unchanged) {
        w.WriteHeader(304);
        return;
      }
      w.Write(d->second);
    } else {
      http::WriteError(w, "not found", 404);
    }
  });
  interrupt::Subscribe();
  std::thread serving([&] {
    if (Status err = server.ListenAndServe(); !err.ok()) {
      std::fprintf(stderr, "%s\n", err.error().message().c_str());
      std::_Exit(1);
    }
  });
  interrupt::Wait();
  (void)server.Shutdown(std::chrono::seconds(5));
  serving.join();
}
