#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/pipeline.h"

namespace quenlatch::engine {

// Whether the file at path is to be read as a package tarball: its name
// ends in .tgz or .tar.gz (any case), or its first bytes are a gzip header.
bool LooksLikeTarball(const std::string& path);

// Unpacks the tarball at path with the hostile-archive extraction
// into a fresh temporary directory, scans that and removes it. An archive
// that fails to unpack is an error ("extract <path>: ..."), never a
// verdict.
Result<ScanResult> ScanTarballFile(const std::string& path, const ScanOptions& options);

// The package root of an archive unpacked in dir: the single directory dir
// holds and nothing else, or dir.
std::string PackageRoot(const std::string& dir);

// The scan of an unpacked package archive in dir (Engine::JudgeUnpacked).
// Findings are relative to the package root inside it: the archive's single
// top-level directory ("package/" in what npm publishes), or dir itself.
Result<ScanResult> ScanUnpacked(const std::string& dir, const ScanOptions& options);

// The step at which judging a tarball failed.
enum class TarballStep { kTempDir, kExtract, kScan };

// Unpacks a package tarball held in memory and scans it, one deadline
// (options.deadline) bounding both. The report is the one unpacking into a
// fresh temporary directory and ScanUnpacked give; where the archive
// allows (memory_extract.h) and the profile is the standard one, the
// files are scanned straight from memory, else through such a directory,
// removed again before this returns. On an error, *failed tells where.
Result<ScanResult> ScanTarball(std::string_view tarball, const ScanOptions& options, TarballStep* failed);

// The same, always through a temporary directory.
Result<ScanResult> ScanTarballOnDisk(std::string_view tarball, const ScanOptions& options,
                                     TarballStep* failed);

}  // namespace quenlatch::engine
