#pragma once

#include <string>

#include "base/error.h"
#include "proxy/pipeline.h"

namespace quenlatch::proxy {

// Whether the file at path is to be read as a package tarball: its name
// ends in .tgz or .tar.gz (any case), or its first bytes are a gzip header.
bool LooksLikeTarball(const std::string& path);

// Unpacks the tarball at path with the proxy's hostile-archive extraction
// into a fresh temporary directory, scans that and removes it. An archive
// that fails to unpack is an error ("extract <path>: ..."), never a
// verdict.
Result<ScanResult> ScanTarballFile(const std::string& path, const ScanOptions& options);

// The scan of an unpacked package archive in dir. Findings are relative to
// the package root inside it: the archive's single top-level directory
// ("package/" in what npm publishes), or dir itself.
Result<ScanResult> ScanUnpacked(const std::string& dir, const ScanOptions& options);

}  // namespace quenlatch::proxy
