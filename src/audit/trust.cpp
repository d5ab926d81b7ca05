#include "audit/trust.h"

#include <chrono>

#include "http/client.h"
#include "policy/package.h"
#include "trust/facts.h"

namespace quenlatch::audit {
namespace {

// Package documents of much-published packages run to tens of megabytes.
constexpr size_t kMaxDocumentBytes = 64 << 20;

}  // namespace

std::map<std::string, ReleaseTrust> FetchTrust(const std::string& upstream, const std::string& name) {
  // The name comes from a lockfile: one that is no package name never
  // becomes part of a URL.
  if (!policy::ValidPackageName(name)) return {};
  std::string base = upstream;
  while (base.ends_with('/')) base.pop_back();
  // A scoped name keeps its slash escaped, as npm asks for it.
  std::string path = name;
  if (const size_t slash = path.find('/'); slash != std::string::npos) path.replace(slash, 1, "%2f");
  http::ClientRequest req;
  req.url = base + "/" + path;
  req.headers.Set("Accept", "application/json");
  req.timeout = std::chrono::seconds(30);
  req.followRedirects = true;
  int status = 0;
  std::string body;
  bool cut = false;
  http::ClientOutcome out = http::Do(
      req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        cut = body.size() + chunk.size() > kMaxDocumentBytes;
        if (!cut) body.append(chunk);
        return !cut;
      });
  std::map<std::string, ReleaseTrust> releases;
  if (!out.error.ok() || status != 200 || cut) return releases;
  Result<trust::Facts> facts = trust::ReadFacts(body);
  if (!facts) return releases;
  for (const trust::Release& r : facts->releases) releases[r.version] = {r.publisher, r.provenance};
  return releases;
}

}  // namespace quenlatch::audit
