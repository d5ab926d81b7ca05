#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_util.h"

namespace quenlatch::testing {

// A small npm registry on 127.0.0.1 for the clients' end-to-end tests. Each
// package has one version, 1.0.0. Package documents name their tarballs on
// the host the request was addressed to, as registries behind a proxy do, so
// a client asking through the proxy downloads through it too.
class FakeRegistry {
 public:
  FakeRegistry();
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The "integrity" of a package's tarball, and its path ("/n/-/n-1.0.0.tgz").
  std::string Integrity(const std::string& name) const;
  static std::string TarballPath(const std::string& name);
  // How many times the tarball was downloaded.
  int Downloads(const std::string& name);

 private:
  void add(const std::string& name, const std::string& packageJSON, const std::string& index);
  void serve(http::ResponseWriter& w, http::Request& r);

  std::map<std::string, std::string> tarballs_, manifests_;
  std::mutex mu_;
  std::map<std::string, int> downloads_;
  TestServer server_;
};

// benign-pkg and evil-pkg (whose install script pipes a download to a shell).
inline const char* kBenign = "benign-pkg";
inline const char* kEvil = "evil-pkg";

}  // namespace quenlatch::testing
