#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "flags/flags.h"
#include "store/store.h"

// The -store flag of the commands that keep or read reports.
namespace quenlatch::cli {

inline constexpr const char* kStoreHelp =
    "where verdicts and reports are kept: file, or redis://[user:password@]host:port[/db]";

// What a command's store is when -store is not given.
enum class StoreFallback {
  kLocal,       // the local files
  kConfigFile,  // the configuration file's "store", else the local files
};

struct StoreFlag {
  std::string* url = nullptr;
  StoreFallback fallback = StoreFallback::kLocal;

  // Defines -store, without a default in the listing: the file's URL may
  // hold a password.
  static StoreFlag Define(flags::FlagSet& set, StoreFallback fallback);

  // The flag, else what the fallback names; "" for the local files. A
  // configuration file that does not read is an error.
  Result<std::string> URL() const;
};

// The store at url, with the local directories of local (its url is
// replaced); one that cannot be opened ends the process with "error: ..."
// and status 1.
std::unique_ptr<store::Store> OpenStoreOrFail(const std::string& url, store::Options local = {});

}  // namespace quenlatch::cli
