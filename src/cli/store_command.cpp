// quenlatch store push|status [-store URL]: what a fleet shares besides
// verdicts and reports. push publishes this machine's allow-list (the
// configuration file's "allow"), its trust settings ("trust") and its
// known-malicious list (from `feed update`) to the shared store, where every proxy using it picks them up
// within seconds; status shows what is shared now.
#include <ctime>

#include "base/io.h"
#include "cli/commands.h"
#include "cli/store_flag.h"
#include "feed/index.h"
#include "flags/flags.h"
#include "json/value.h"
#include "policy/allow.h"
#include "proxy/shared_lists.h"
#include "state/state.h"
#include "store/store.h"
#include "trust/settings.h"

namespace quenlatch::cli {
namespace {

constexpr const char* kStoreUsage = "usage: quenlatch store push|status [-store URL]\n";

// The store named by -store, else by the configuration file; it must be one
// that shares.
std::unique_ptr<store::Store> sharedStore(const Args& args, const std::string& command) {
  flags::FlagSet set("store " + command);
  const StoreFlag flag = StoreFlag::Define(set, StoreFallback::kConfigFile);
  set.Parse(args);
  if (!set.Args().empty()) Usage(kStoreUsage);
  Result<std::string> url = flag.URL();
  if (!url) Fail(url.error().message());
  if (store::IsFileURL(*url)) Fail("no shared store: give -store redis://... or a \"store\" in the configuration");
  return OpenStoreOrFail(*url);
}

void pushFeed(store::Store& st);

void push(const Args& args) {
  std::unique_ptr<store::Store> st = sharedStore(args, "push");
  policy::AllowConfig allow = policy::LoadAllow(state::ConfigPath());
  for (const std::string& problem : allow.problems) io::Stderr(problem + "\n");
  if (Status err = st->SaveShared(proxy::kSharedAllow, policy::EncodeAllowEntries(allow.list)); !err.ok())
    Fail(err.error().message());
  io::Stdout("allow-list of " + std::to_string(allow.list.Entries().size()) + " entries shared on " +
             st->Describe() + "\n");
  // Trust settings are shared only by a machine whose file has a "trust"
  // key; one with "trust": {} withdraws the fleet's.
  trust::SettingsConfig trust = trust::LoadSettings(state::ConfigPath());
  for (const std::string& problem : trust.problems) io::Stderr(problem + "\n");
  if (trust.present) {
    if (Status err = st->SaveShared(proxy::kSharedTrust, trust::EncodeSettings(trust.settings)); !err.ok())
      Fail(err.error().message());
    io::Stdout("trust settings shared on " + st->Describe() + ": " + trust::Describe(trust.settings) + "\n");
  }
  pushFeed(*st);
}

void pushFeed(store::Store& st) {
  // Without a list of its own, this machine leaves the fleet's as it is.
  Result<feed::Index> index = feed::Load(feed::IndexPath());
  if (!index) {
    if (!index.error().Is(std::errc::no_such_file_or_directory)) Fail(index.error().message());
    return;
  }
  if (Status err = proxy::ShareFeed(st, *index); !err.ok()) Fail(err.error().message());
  io::Stdout("known-malicious list of " + std::to_string(index->records()) + " records shared on " +
             st.Describe() + "\n");
}

void showFeed(store::Store& st) {
  Result<std::optional<std::string>> text = st.LoadShared(proxy::kSharedFeed);
  if (!text) Fail(text.error().message());
  if (!*text) {
    io::Stdout("known-malicious list: none shared\n");
    return;
  }
  Result<feed::Index> index = feed::Index::Parse(**text);
  if (!index) Fail("shared known-malicious list: " + index.error().message());
  io::Stdout("known-malicious list: " + std::to_string(index->records()) + " records, made " +
             feed::DescribeAge(index->updated(), std::time(nullptr)) + "\n");
}

void showTrust(store::Store& st) {
  Result<std::optional<std::string>> text = st.LoadShared(proxy::kSharedTrust);
  if (!text) Fail(text.error().message());
  if (!*text) return;  // nothing to say: most fleets share none
  Result<json::Value> doc = json::Parse(**text);
  if (!doc) Fail("shared trust settings: " + doc.error().message());
  io::Stdout("trust settings: " + trust::Describe(trust::DecodeSettings(*doc).settings) + "\n");
}

void status(const Args& args) {
  std::unique_ptr<store::Store> st = sharedStore(args, "status");
  io::Stdout("store: " + st->Describe() + " (" + st->State() + ")\n");
  Result<std::optional<std::string>> allow = st->LoadShared(proxy::kSharedAllow);
  if (!allow) Fail(allow.error().message());
  showFeed(*st);
  showTrust(*st);
  if (!*allow) {
    io::Stdout("allow-list: none shared\n");
    return;
  }
  Result<json::Value> doc = json::Parse(**allow);
  if (!doc || doc->kind != json::Value::Kind::kArray) Fail("shared allow-list is not a list of package names");
  policy::AllowConfig shared = policy::DecodeAllowEntries(*doc, "store");
  io::Stdout("allow-list: " + std::to_string(shared.list.Entries().size()) + " entries\n");
  for (const std::string& e : shared.list.Entries()) io::Stdout("  " + e + "\n");
  for (const std::string& problem : shared.problems) io::Stderr(problem + "\n");
}

}  // namespace

void RunStoreCommand(const Args& args) {
  if (args.empty()) Usage(kStoreUsage);
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "push") return push(rest);
  if (args[0] == "status") return status(rest);
  Usage(kStoreUsage);
}

}  // namespace quenlatch::cli
