/*
 * Loads the known-malicious index from the state directory and marks a scan result BLOCKED when
 * the index lists the package's name and version.
 */
#include "cli/known_check.h"

#include "base/io.h"
#include "engine/known.h"

namespace quenlatch::cli {

std::optional<feed::Index> LoadKnownIndex() {
  Result<feed::Index> index = feed::Load(feed::IndexPath());
  if (index) return std::move(*index);
  // A missing index is normal and stays silent; only other errors are reported.
  if (!index.error().Is(std::errc::no_such_file_or_directory))
    io::Stderr("feed: " + index.error().message() + "; the known-malicious list is not in use\n");
  return std::nullopt;
}

void MarkIfListed(const std::optional<feed::Index>& index, const std::string& name,
                  const std::string& version, engine::ScanResult& result) {
  // Without an index, or with an empty name, the result stays as it is.
  if (!index || name.empty()) return;
  if (std::optional<std::string> id = index->Lookup(name, version))
    engine::MarkKnownMalicious(result, feed::Reason(*id));
}

}  // namespace quenlatch::cli
