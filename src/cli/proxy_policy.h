#pragma once

#include "proxy/server.h"

// The install-guard policy around the proxy commands: the allow-list, the
// known-malicious feed and the ledger of a run's decisions.
namespace quenlatch::cli {

// The policy of the proxy commands: the allow-list of the configuration
// file (each ignored entry reported once on standard error) and a fresh
// ledger.
proxy::Policy LoadPolicy();

// Writes the run's summary to standard error: a line per refusal or pass
// by the allow-list, then the totals.
void PrintSummary(const proxy::Server& server);

}  // namespace quenlatch::cli
