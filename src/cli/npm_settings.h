#pragma once

#include <cstdint>

// npm's user configuration, driven only through the npm program: the three
// keys that point npm at the proxy, and the values they replaced.
namespace quenlatch::cli {

// Sets registry, proxy (http://localhost:<port>) and https-proxy, after
// saving the values npm had for them in the state directory. A first
// failing "npm config set" ends the process with status 1.
void NpmSetup(int64_t port);

// Puts back the saved values, deleting the keys that had none (all three
// when nothing was saved), and forgets them.
void NpmTear();

}  // namespace quenlatch::cli
