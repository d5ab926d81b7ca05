/*
 * Checks tarball data against SRI text using OpenSSL digests. The text is split into
 * whitespace-separated words, and the words of the strongest listed algorithm are picked. The data
 * is hashed under that algorithm and compared with them. PinnedHash makes the same selection but
 * accepts only a single hash that is not sha1.
 */
#include "lockfile/integrity.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace quenlatch::lockfile {
namespace {

const EVP_MD* digestNamed(std::string_view algorithm) {
  if (algorithm == "sha512") return EVP_sha512();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha1") return EVP_sha1();
  return nullptr;
}

// This is the order of preference: strongest returns the first of these that has any hash.
constexpr std::array<std::string_view, 4> kStrongestFirst = {"sha512", "sha384", "sha256", "sha1"};

// The hashes of the text, as "algo-base64" words; options after '?' are
// dropped.
std::vector<std::string_view> words(std::string_view sri) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < sri.size()) {
    const size_t start = sri.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    size_t end = sri.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = sri.size();
    std::string_view w = sri.substr(start, end - start);
    out.push_back(w.substr(0, w.find('?')));
    i = end;
  }
  return out;
}

// The hashes of the strongest algorithm the text names, and that
// algorithm; nothing when it names none.
std::pair<std::string_view, std::vector<std::string_view>> strongest(std::string_view sri) {
  const std::vector<std::string_view> hashes = words(sri);
  for (std::string_view algorithm : kStrongestFirst) {
    std::vector<std::string_view> candidates;
    for (std::string_view h : hashes) {
      // Requiring '-' right after the name keeps a word such as sha1foo-x from counting as sha1.
      if (h.size() > algorithm.size() && h.starts_with(algorithm) && h[algorithm.size()] == '-')
        candidates.push_back(h);
    }
    if (!candidates.empty()) return {algorithm, std::move(candidates)};
  }
  return {};
}

}  // namespace

std::string PinnedHash(std::string_view sri) {
  auto [algorithm, candidates] = strongest(sri);
  if (candidates.size() != 1 || algorithm == "sha1") return "";
  return std::string(candidates.front());
}

std::string Sri(std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = digestNamed(algorithm);
  if (!md) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  // EVP_EncodeBlock writes four characters for every three digest bytes, plus a terminating NUL. A
  // 64-byte sha512 digest therefore needs 88 + 1 bytes, and the resize drops the NUL by keeping
  // the returned length.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return std::string(algorithm) + "-" + b64;
}

IntegrityCheck CheckIntegrity(std::string_view sri, std::string_view data) {
  auto [algorithm, candidates] = strongest(sri);
  // An empty pair from strongest leaves the default kUnusable outcome with empty strings.
  if (candidates.empty()) return {};
  IntegrityCheck check;
  check.actual = Sri(algorithm, data);
  check.expected = std::string(candidates.front());
  // The check starts as a mismatch against the first candidate, and a matching candidate replaces
  // both fields, so expected names the hash that matched.
  check.outcome = IntegrityCheck::Outcome::kMismatch;
  for (std::string_view c : candidates) {
    if (c == check.actual) {
      check.outcome = IntegrityCheck::Outcome::kMatch;
      check.expected = std::string(c);
    }
  }
  return check;
}

}  // namespace quenlatch::lockfile
