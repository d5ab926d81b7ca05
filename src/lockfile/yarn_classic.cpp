// yarn.lock as yarn 1 writes it: blocks headed by the patterns they resolve
// ("a@^1", a@^1.1:), with indented "key value" lines beneath.
#include <openssl/evp.h>

#include <string>

#include "lockfile/lockfile.h"

namespace quenlatch::lockfile::detail {
namespace {

std::string_view unquote(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The first pattern of a block header: names the package, or its alias
// ("b@npm:a@^1" installs a under the name b).
void nameFrom(std::string_view header, Package& p) {
  header = header.substr(0, header.find(','));
  header = unquote(header);
  auto [name, range] = SplitAt(header);
  p.name = name;
  if (range.starts_with("npm:")) {
    p.alias = p.name;
    p.name = SplitAt(range.substr(4)).first;
  } else if (SourceOf(range) != Source::kRegistry) {
    p.source = SourceOf(range);
    p.origin = range;
  }
}

// yarn 1 without an integrity line keeps the tarball's sha1 in the URL's
// fragment, in hex: the same digest as SRI "sha1-" would give.
std::string sha1FromFragment(std::string_view url) {
  const size_t hash = url.rfind('#');
  if (hash == std::string_view::npos) return "";
  const std::string_view hex = url.substr(hash + 1);
  if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return "";
  unsigned char digest[20];
  for (size_t i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  std::string b64(28, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 20)));
  return "sha1-" + b64;
}

void finish(Package& p, std::vector<Package>& out) {
  if (p.name.empty()) return;
  if (p.source == Source::kRegistry && !p.resolved.empty()) {
    const Source s = SourceOf(p.resolved);
    if (s != Source::kRegistry) {
      p.source = s;
      p.origin = p.resolved;
    }
  }
  if (p.source != Source::kRegistry) {
    p.version.clear();
    p.resolved.clear();
    p.integrity.clear();
  } else if (p.integrity.empty()) {
    p.integrity = sha1FromFragment(p.resolved);
  }
  // The URL's fragment is yarn's note of the digest, not part of where the
  // tarball is.
  p.resolved = p.resolved.substr(0, p.resolved.find('#'));
  out.push_back(std::move(p));
}

}  // namespace

Result<std::vector<Package>> ParseYarnClassic(std::string_view text) {
  std::vector<Package> out;
  Package current;
  bool inBlock = false;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || line[indent] == '#') continue;
    if (indent == 0) {
      if (inBlock) finish(current, out);
      if (!line.ends_with(':')) return Error("line " + std::to_string(lineNo) + ": expected a block header");
      current = Package{};
      nameFrom(line.substr(0, line.size() - 1), current);
      inBlock = true;
      continue;
    }
    if (indent != 2 || !inBlock) continue;
    line.remove_prefix(2);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;  // a nested block's header
    const std::string_view key = unquote(line.substr(0, space));
    const std::string_view value = unquote(line.substr(space + 1));
    if (key == "version") current.version = value;
    if (key == "resolved") current.resolved = value;
    if (key == "integrity") current.integrity = value;
  }
  if (inBlock) finish(current, out);
  return out;
}

}  // namespace quenlatch::lockfile::detail
