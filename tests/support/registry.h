#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_util.h"

namespace quenlatch::testing {

// A small npm registry on 127.0.0.1 for the clients' end-to-end tests. Each
// package has one version, 1.0.0. Package documents name their tarballs on
// the public registry over https://, as the real one does (the proxy in
// front must turn them towards itself), or, for clients talking to the
// fixture directly, on the host the request was addressed to.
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
  void NameTarballsOnTheRequestedHost(bool on) { requestedHost_ = on; }
  // Adds a release to a package of several: its document lists every
  // release added, with publish times relative to now, and "latest" on the
  // last one. Call before the first request.
  void AddRelease(const std::string& name, const std::string& version, double hoursAgo,
                  bool installScript = false);

 private:
  void add(const std::string& name, const std::string& packageJSON, const std::string& index);
  void serve(http::ResponseWriter& w, http::Request& r);
  std::string integrityOf(const std::string& path) const;
  std::string releasesDocument(const std::string& name, const std::string& base) const;

  struct Release {
    std::string version, manifest, published;
  };
  std::map<std::string, std::vector<Release>> releases_;

  std::map<std::string, std::string> tarballs_, manifests_;
  std::mutex mu_;
  std::map<std::string, int> downloads_;
  std::atomic<bool> requestedHost_{false};
  TestServer server_;
};

// benign-pkg and evil-pkg (whose install script pipes a download to a shell).
inline const char* kBenign = "benign-pkg";
inline const char* kEvil = "evil-pkg";

}  // namespace quenlatch::testing
