#pragma once

#include <string>

// Which certificate authorities an HTTPS upstream's certificate must chain
// to. By default they are the ones the HTTP client library was built to
// trust (its CA bundle and CA directory), for the client and the relay
// alike, so that both accept and refuse exactly the same upstreams.
namespace quenlatch::http {

// From now on, trusts only the authorities in caFile (PEM) instead, for
// tests, whose origins carry certificates of their own making; "" goes
// back to the defaults.
void TrustOnly(const std::string& caFile);

}  // namespace quenlatch::http
