#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/lockfile_audit.h"
#include "cli/store_flag.h"
#include "feed/index.h"
#include "flags/flags.h"
#include "format/audit.h"
#include "store/store.h"

// What audit -lockfile and diff share: where tarballs come from, the
// verdict cache, the lists, the progress bar.
namespace quenlatch::cli {

struct LockfileFlags {
  std::string* upstream = nullptr;
  StoreFlag store;  // flag, then the configuration file
  int64_t* downloads = nullptr;

  // Defines -upstream, -store and -downloads.
  static LockfileFlags Define(flags::FlagSet& set);
};

class LockfileJudge {
 public:
  // The upstream from the flag, else the configuration's, else the public
  // registry; the store and cache lifetime as the proxy has them; the
  // allow-list and the known-malicious list. A store that cannot be opened
  // ends the process with "error: ...".
  static std::unique_ptr<LockfileJudge> Open(const LockfileFlags& flags, const engine::ScanOptions& scan,
                                             bool manifests);

  // Judges the packages, with a progress bar on standard error when it is
  // a terminal.
  std::vector<audit::LockedVerdict> Judge(const std::vector<lockfile::Package>& packages) const;

  const std::string& Upstream() const { return options_.upstream; }

 private:
  audit::LockfileOptions options_;
  std::unique_ptr<store::Store> store_;
  std::optional<feed::Index> known_;
};

// Says on standard error what the lockfile's format leaves unchecked: the
// newer yarn format's checksums cover yarn's own archives, not the
// registry's tarballs.
void NoteUncheckable(const lockfile::Lockfile& lock, const std::string& name);

// How a judged package is shown: its verdict with the findings about the
// lockfile put first, or what kept it from being judged. Path is
// name@version.
format::PackageVerdict Show(const audit::LockedVerdict& v);

// The exit status: 3 when -fail-on is met, else 1 when a package could not
// be checked, else 0.
int LockfileStatus(const std::vector<audit::LockedVerdict>& verdicts, const std::string& worst,
                   const std::string& failOn);

}  // namespace quenlatch::cli
