/*
 * Defines -store and resolves it to a store URL. kLocal returns the flag as given, even empty;
 * kConfigFile reads the configuration file when the flag is empty. OpenStoreOrFail sets that URL
 * in the options and ends the process if opening fails.
 */
#include "cli/store_flag.h"

#include "cli/commands.h"
#include "config/store_setting.h"
#include "state/state.h"

namespace quenlatch::cli {

StoreFlag StoreFlag::Define(flags::FlagSet& set, StoreFallback fallback) {
  return {set.String("store", "", kStoreHelp), fallback};
}

Result<std::string> StoreFlag::URL() const {
  if (!url->empty() || fallback == StoreFallback::kLocal) return *url;
  return config::LoadStoreSetting(state::ConfigPath());
}

std::unique_ptr<store::Store> OpenStoreOrFail(const std::string& url, store::Options local) {
  local.url = url;
  Result<std::unique_ptr<store::Store>> st = store::Open(local);
  if (!st) Fail(st.error().message());
  return std::move(*st);
}

}  // namespace quenlatch::cli
