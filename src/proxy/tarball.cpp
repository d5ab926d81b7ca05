#include "proxy/tarball.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quenlatch::proxy {
namespace {

constexpr std::array<std::string_view, 2> kTarballSuffixes = {".tgz", ".tar.gz"};
constexpr std::array<std::string_view, 6> kArchiveContentTypes = {
    "application/gzip",         "application/x-gzip",       "application/x-tar",
    "application/octet-stream", "application/x-compressed", "application/gzip-compressed",
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsTarballURL(const std::string& path) {
  const std::string p = lower(path);
  return std::any_of(kTarballSuffixes.begin(), kTarballSuffixes.end(),
                     [&](std::string_view suffix) { return p.ends_with(suffix); });
}

bool IsTarballContent(const http::Headers& headers) {
  const std::string value = headers.Get("Content-Type");
  std::string_view type = value;
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = trimSpace(type.substr(0, semi));
  const std::string t = lower(type);
  return std::find(kArchiveContentTypes.begin(), kArchiveContentTypes.end(), t) != kArchiveContentTypes.end();
}

std::string PackageNameFromURL(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.find('/');
  const std::string_view first = p.substr(0, slash);
  if (slash != std::string_view::npos && first.starts_with("@")) {
    const std::string_view rest = p.substr(slash + 1);
    return std::string(first) + "/" + std::string(rest.substr(0, rest.find('/')));
  }
  return std::string(first);
}

}  // namespace quenlatch::proxy
