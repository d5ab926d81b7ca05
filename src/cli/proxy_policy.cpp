/*
 * Builds the proxy's policy from the configuration file's allow-list, the known-malicious feed on
 * disk and a new ledger, then prints that ledger's summary once a run ends.
 */
#include "cli/proxy_policy.h"

#include "base/io.h"
#include "feed/live.h"
#include "policy/allow.h"
#include "policy/ledger.h"
#include "state/state.h"

namespace quenlatch::cli {

proxy::Policy LoadPolicy() {
  proxy::Policy p;
  policy::AllowConfig allow = policy::LoadAllow(state::ConfigPath());
  for (const std::string& problem : allow.problems) io::Stderr(problem + "\n");
  // An empty list leaves allow null rather than set to an empty list.
  if (!allow.list.empty()) p.allow = std::make_shared<const policy::AllowList>(std::move(allow.list));
  p.feed = std::make_shared<feed::Live>(feed::IndexPath());
  // A feed that failed to load is still placed in the policy; only the warning is printed.
  if (Status err = p.feed->LastError(); !err.ok())
    io::Stderr("feed: " + err.error().message() + "; the known-malicious list is not in use\n");
  p.ledger = std::make_shared<policy::Ledger>();
  return p;
}

void PrintSummary(const proxy::Server& server) {
  // Prints nothing when the server holds no ledger.
  if (const std::shared_ptr<policy::Ledger>& ledger = server.ledger()) io::Stderr(policy::Summary(*ledger));
}

}  // namespace quenlatch::cli
