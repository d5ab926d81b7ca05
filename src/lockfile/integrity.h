#pragma once

#include <string>
#include <string_view>

// Subresource-integrity strings ("sha512-<base64> sha1-<base64>") as npm,
// pnpm and yarn 1 record them for a tarball.
namespace quenlatch::lockfile {

struct IntegrityCheck {
  enum class Outcome { kMatch, kMismatch, kUnusable };
  Outcome outcome = Outcome::kUnusable;
  std::string expected;  // the hash compared against, as written
  std::string actual;    // the data's digest in the same algorithm, as SRI
};

// Compares data with the strongest algorithm the text names among sha512,
// sha384, sha256 and sha1 (weaker ones alongside it are not consulted: a
// forged tarball could match them). Any hash of that algorithm matching is
// a match. Unusable when the text names none of them.
IntegrityCheck CheckIntegrity(std::string_view sri, std::string_view data);

// The hash that pins the data: the one hash of the strongest algorithm the
// text names, when that is sha256 or stronger. "" when the text names
// several of that algorithm (any may match) or its strongest is sha1.
std::string PinnedHash(std::string_view sri);

// The SRI of data under the algorithm ("sha512", "sha1"...).
std::string Sri(std::string_view algorithm, std::string_view data);

}  // namespace quenlatch::lockfile
