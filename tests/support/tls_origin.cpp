/*
 * Runs an HTTPS test server. The constructor makes a self-signed authority and a leaf certificate
 * for the given names, writes the authority's PEM into a temporary directory, and builds an
 * OpenSSL server context. A RawServer then hands each accepted socket to serve. serve performs the
 * handshake, records the SNI name under the mutex and passes each request head to the answer
 * callback. The destructor stops the RawServer before freeing the context its threads use.
 */
#include "support/tls_origin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quenlatch::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, valid for a day, signed by issuerKey (itself when
// issuer is null).
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert c(X509_new());
  // Version value 2 is X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starts an hour in the past, so the certificate is valid at once even against a client clock
  // running slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate is passed as its own issuer, for extensions that refer to the
  // issuer's key or name.
  for (const auto& [nid, value] : extensions) addExtension(c.get(), issuer ? issuer : c.get(), nid, value);
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) throw std::runtime_error("cannot sign certificate");
  return c;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

TLSOrigin::TLSOrigin(const std::vector<std::string>& sans,
                     std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)) {
  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  Cert ca = makeCert(caKey.get(), "throwaway test authority", nullptr, caKey.get(), 1,
                     {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
  Cert leaf = makeCert(key.get(), "test origin", ca.get(), caKey.get(), 2,
                       {{NID_basic_constraints, "CA:FALSE"}, {NID_subject_alt_name, join(sans)}});
  caFile_ = dir_ / "ca.pem";
  FILE* f = std::fopen(caFile_.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + caFile_);
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, leaf.get());
  SSL_CTX_use_PrivateKey(ctx, key.get());
  ctx_ = ctx;
  // Created last, because accepted connections call serve at once and need ctx_ and answer_ ready.
  raw_ = std::make_unique<RawServer>([this](int fd) { serve(fd); });
}

TLSOrigin::~TLSOrigin() {
  // The server threads must stop before the context is freed; otherwise a serve in progress would
  // use freed memory.
  raw_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TLSOrigin::lastServerName() {
  std::lock_guard lock(mu_);
  return serverName_;
}

void TLSOrigin::serve(int fd) {
  SSL* s = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    ++connections_;
    {
      std::lock_guard lock(mu_);
      // serve runs on server threads, so the name is written under mu_ to match lastServerName.
      const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      serverName_ = sni ? sni : "";
    }
    for (;;) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(s, &c, 1) == 1) head.push_back(c);
      if (head.find("\r\n\r\n") == std::string::npos) break;
      const std::string out = answer_(head);
      // An empty answer, or a failed write, ends the connection; otherwise the loop serves the
      // next request on it.
      if (out.empty() || SSL_write(s, out.data(), static_cast<int>(out.size())) <= 0) break;
    }
    SSL_shutdown(s);
  }
  SSL_free(s);
}

}  // namespace quenlatch::testing
