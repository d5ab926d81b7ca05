/*
 * Turns a lockfile's text into a merged list of packages. Parse picks a format from the file's
 * base name, or failing that from the text, and hands the text to the matching detail parser;
 * unique then merges duplicate entries. Read adds file reading and wraps errors with the path. The
 * detail helpers SourceOf and SplitAt classify and split specifier text for those parsers.
 */
#include "lockfile/lockfile.h"

#include <sys/stat.h>

#include <map>
#include <tuple>

#include "base/fs.h"
#include "base/path.h"

namespace quenlatch::lockfile {
namespace {

// yarn 1 writes its own header line; the newer format is YAML with a
// __metadata block.
bool isYarnClassic(std::string_view text) {
  // Any text without a __metadata key counts as yarn 1, so a yarn.lock with neither marker is read
  // as yarn 1.
  return text.find("# yarn lockfile v1") != std::string_view::npos ||
         text.find("__metadata:") == std::string_view::npos;
}

Result<std::vector<Package>> parseAs(std::string_view base, std::string_view text, Format& format) {
  if (base == "package-lock.json" || base == "npm-shrinkwrap.json") {
    // format is set before parsing so that Parse can name the format in its error message even
    // when parsing fails.
    format = Format::kNpm;
    return detail::ParseNpm(text);
  }
  if (base == "pnpm-lock.yaml") {
    format = Format::kPnpm;
    return detail::ParsePnpm(text);
  }
  if (base == "yarn.lock") {
    format = isYarnClassic(text) ? Format::kYarnClassic : Format::kYarnBerry;
    return format == Format::kYarnClassic ? detail::ParseYarnClassic(text) : detail::ParseYarnBerry(text);
  }
  // A copy under another name (old.lock, a file from git show): by content.
  const size_t start = text.find_first_not_of(" \t\r\n");
  // Each fallback calls back with a known name, so the recursion stops after one level.
  if (start != std::string_view::npos && text[start] == '{') return parseAs("package-lock.json", text, format);
  if (text.find("lockfileVersion:") != std::string_view::npos) return parseAs("pnpm-lock.yaml", text, format);
  return parseAs("yarn.lock", text, format);
}

// Merges the places a package is installed at into one entry.
std::vector<Package> unique(std::vector<Package> all) {
  std::map<std::tuple<std::string, std::string, Source, std::string>, size_t> seen;
  std::vector<Package> out;
  for (Package& p : all) {
    // Registry entries leave origin out of the key, while git, local and other sources must also
    // share an origin to merge.
    auto key = std::make_tuple(p.name, p.version, p.source, p.source == Source::kRegistry ? "" : p.origin);
    auto [it, fresh] = seen.emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(p));
      continue;
    }
    Package& kept = out[it->second];
    // Merged flags use AND, so a package that is dev at one place and not at another ends up not
    // dev.
    kept.dev = kept.dev && p.dev;
    kept.optional = kept.optional && p.optional;
    if (kept.integrity.empty()) kept.integrity = p.integrity;
    if (kept.resolved.empty()) kept.resolved = p.resolved;
  }
  return out;
}

}  // namespace

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kNpm:
      return "npm";
    case Format::kPnpm:
      return "pnpm";
    case Format::kYarnClassic:
      return "yarn 1";
    case Format::kYarnBerry:
      return "yarn berry";
  }
  return "";
}

Result<Lockfile> Parse(std::string_view name, std::string_view text) {
  // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is the base.
  const std::string_view base = name.substr(name.rfind('/') + 1);
  Lockfile lock;
  Result<std::vector<Package>> packages = parseAs(base, text, lock.format);
  if (!packages) return Error::Wrap(std::string(FormatName(lock.format)) + " lockfile", packages.error());
  lock.packages = unique(std::move(*packages));
  return lock;
}

Result<Lockfile> Read(const std::string& path) {
  Result<std::string> text = fs::ReadFile(path);
  if (!text) return text.error();
  Result<Lockfile> lock = Parse(path, *text);
  if (!lock) return Error::Wrap(path, lock.error());
  return lock;
}

std::optional<std::string> FindIn(const std::string& dir) {
  for (std::string_view name : kNames) {
    struct stat st {};
    // Only a regular file counts; a directory carrying one of the names is skipped.
    if (::stat(path::Join(dir, std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return std::string(name);
  }
  return std::nullopt;
}

std::string NotCheckedReason(const Package& p) {
  switch (p.source) {
    case Source::kRegistry:
      return "";
    case Source::kGit:
      return "git dependency (" + p.origin + "): not fetched from the registry";
    case Source::kLocal:
      return "local dependency (" + p.origin + "): not fetched from the registry";
    case Source::kWorkspace:
      return "workspace package of this project";
    case Source::kBundled:
      return "bundled inside " + p.origin + ", judged with it";
    case Source::kPatched:
      return "patched locally (" + p.origin + "): the installed contents differ from the registry's";
  }
  return "";
}

namespace detail {

Source SourceOf(std::string_view specifier) {
  // Git prefixes are tested first, so git+file: and similar specifiers are classed as git, not
  // local.
  for (std::string_view git : {"git+", "git:", "git://", "github:", "gitlab:", "bitbucket:", "gist:", "ssh://"}) {
    if (specifier.starts_with(git)) return Source::kGit;
  }
  if (specifier.find("codeload.github.com/") != std::string_view::npos) return Source::kGit;
  // A plain http(s) URL counts as git only when it ends in .git or has .git# before a fragment;
  // other URLs fall through to the registry.
  if ((specifier.starts_with("https://") || specifier.starts_with("http://")) &&
      (specifier.ends_with(".git") || specifier.find(".git#") != std::string_view::npos))
    return Source::kGit;
  for (std::string_view local : {"file:", "link:", "portal:", "./", "../", "/"}) {
    if (specifier.starts_with(local)) return Source::kLocal;
  }
  if (specifier.starts_with("workspace:")) return Source::kWorkspace;
  if (specifier.starts_with("patch:")) return Source::kPatched;
  return Source::kRegistry;
}

std::pair<std::string_view, std::string_view> SplitAt(std::string_view specifier) {
  // Searching from index 1 skips a scope's leading '@', so @s/a@^1.0.0 splits into @s/a and
  // ^1.0.0. Text with no later '@' comes back whole with an empty rest.
  const size_t at = specifier.find('@', 1);
  if (at == std::string_view::npos) return {specifier, {}};
  return {specifier.substr(0, at), specifier.substr(at + 1)};
}

}  // namespace detail
}  // namespace quenlatch::lockfile
