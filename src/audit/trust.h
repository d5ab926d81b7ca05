#pragma once

#include <map>
#include <string>

// What the registry says about who published a release and whether it
// carries a provenance attestation: a change of either between two
// releases is worth a reviewer's look.
namespace quenlatch::audit {

struct ReleaseTrust {
  std::string publisher;    // the account that published it; "" when the document does not say
  bool provenance = false;  // dist.attestations present
};

// The package document's releases by version; empty when it cannot be
// fetched or read (a registry without such documents tells nothing).
std::map<std::string, ReleaseTrust> FetchTrust(const std::string& upstream, const std::string& name);

}  // namespace quenlatch::audit
