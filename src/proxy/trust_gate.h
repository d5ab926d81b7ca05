#pragma once

#include "http/server.h"
#include "http/url.h"
#include "policy/package.h"
#include "proxy/document_cache.h"
#include "proxy/server.h"
#include "store/store.h"
#include "trust/settings.h"

// The registry trust policy in the proxy: package documents lose the
// releases too young to serve, and a tarball that the policy refuses is
// refused before it is fetched.
namespace quenlatch::proxy {

class TrustGate {
 public:
  // shared: the fleet's store, to share package facts through; null when
  // the store shares nothing.
  TrustGate(http::URL upstream, store::Store* shared);

  // Answers a package document request: the upstream's document without
  // the releases younger than the age, and with tarball URLs turned towards
  // the proxy when forClients. Answers other than a 200 in JSON pass as
  // they came, but for a 2xx that is not one: npm may unpack it, so it is
  // left to the caller to judge (false, nothing answered). A document too
  // large, unreadable or not fetched in time is answered 502 and nothing
  // of it is kept; one that holds a tar header is refused.
  bool ServeDocument(http::ResponseWriter& w, http::Request& r, const trust::Settings& settings,
                     const Policy& policy, bool forClients);

  // What Screen made of a tarball request.
  struct Screening {
    bool answered = false;  // refused, or 502 for a document that could not be read
    bool refused = false;
    std::string reportID;  // the refusal's saved report, which the 403 names
    std::string reason;
  };

  // Weighs the release a tarball request asks for; a request not answered
  // goes on with the download. Allow-listed packages, and packages the
  // upstream has no document for, go on.
  Screening Screen(http::ResponseWriter& w, http::Request& r, const trust::Settings& settings, const Policy& policy,
              store::Store& store, const policy::PackageRef& pkg);

 private:
  const http::URL upstream_;
  DocumentCache docs_;
};

// The path of a package's document: "/name", "/@scope%2fname".
std::string DocumentPath(std::string_view name);

}  // namespace quenlatch::proxy
