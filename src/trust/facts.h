#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

// The few facts of a package document that the trust signals weigh, kept
// per package instead of the document itself.
namespace quenlatch::trust {

struct Release {
  std::string version;
  std::optional<int64_t> published;  // Unix time in milliseconds, from "time"
  bool installScript = false;        // preinstall, install or postinstall, or hasInstallScript
  std::string publisher;             // _npmUser.name; "" when the document does not say
  bool provenance = false;           // dist.attestations names a provenance statement
};

struct Facts {
  std::vector<Release> releases;  // in the document's order
  std::map<std::string, std::string> distTags;
  // The document gave publish times ("time"): abbreviated documents do not.
  bool hasTimes = false;

  const Release* Find(std::string_view version) const;
  Release* Find(std::string_view version);
  // Adds a release, or replaces the one of the same version in its place.
  Release& Put(Release r);

 private:
  std::unordered_map<std::string, size_t> index_;  // version -> position in releases
};

// Reads a full or abbreviated package document. Fails on text that is not
// one JSON object, or whose "versions", "time" or "dist-tags" is not an
// object; odd values inside a release count as absent.
Result<Facts> ReadFacts(std::string_view doc);

// The facts in a compact text of their own, which a fleet shares instead of
// the document: {"times":true,"tags":{...},"releases":[["1.0.0",ms|null,
// "publisher",flags],...]}, flags 1 for an install script, 2 for provenance.
std::string EncodeFacts(const Facts& facts);
// Reads what EncodeFacts wrote; fails on any other text.
Result<Facts> DecodeFacts(std::string_view text);

// An RFC 3339 time as the registry writes it ("2024-05-01T12:00:00.000Z")
// in Unix milliseconds.
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace quenlatch::trust
