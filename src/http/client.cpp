#include "http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include "http/sockets.h"
#include "http/tls_internal.h"
#include "http/url.h"

namespace quenlatch::http {
namespace {

// The connection cache, DNS cache and TLS sessions shared by every exchange.
class Share {
 public:
  static CURLSH* Get() {
    static Share s;
    return s.sh_;
  }

 private:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 16;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

std::string env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? v : "";
}

bool isLoopback(std::string host) {
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// The proxy settings, read from the environment once.
struct ProxyEnv {
  std::string http = env("HTTP_PROXY", "http_proxy");
  std::string https = env("HTTPS_PROXY", "https_proxy");
  std::string none = env("NO_PROXY", "no_proxy");
};

const ProxyEnv& proxyEnv() {
  static const ProxyEnv e;
  return e;
}

// The proxy for a URL; "" for none.
std::string proxyFor(const std::string& url) {
  const ProxyEnv& e = proxyEnv();
  if (e.http.empty() && e.https.empty()) return "";
  Result<URL> u = ParseURL(url);
  if (!u || isLoopback(u->host)) return "";
  return u->scheme == "https" ? e.https : e.http;
}

}  // namespace

bool Direct(const URL& u) {
  const ProxyEnv& e = proxyEnv();
  if (isLoopback(u.host)) return true;
  return (u.scheme == "https" ? e.https : e.http).empty();
}

namespace {

// One easy handle per thread, reset between exchanges: it keeps its
// buffers, and the shared caches keep the connections.
class Handle {
 public:
  Handle() : c_(curl_easy_init()) {}
  ~Handle() {
    if (c_ != nullptr) curl_easy_cleanup(c_);
  }
  CURL* get() {
    if (c_ != nullptr) curl_easy_reset(c_);
    return c_;
  }

 private:
  CURL* c_;
};

struct Exchange {
  const std::function<bool(const ClientResponse&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  const ClientRequest* req = nullptr;
  CURL* curl = nullptr;
  ClientResponse head;
  bool headDelivered = false;
  bool stopped = false;
  bool staleConnection = false;   // the connection held unasked-for bytes
  std::set<curl_socket_t> fresh;  // sockets opened for this exchange
  Status bodyError;
  std::chrono::steady_clock::time_point nextCancelCheck{};

  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    if (!(*onHead)(head)) stopped = true;
    return !stopped;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer or a redirect came before.
    x->head = ClientResponse{};
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) x->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->head.headers.Add(CanonicalKey(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (!x->deliverHead()) return 0;
  if (!(*x->onData)(std::string_view(data, size * n))) {
    x->stopped = true;
    return 0;
  }
  return size * n;
}

size_t onUpload(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  Result<size_t> got = x->req->body->Read(buf, size * n);
  if (!got) {
    x->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Sockets are opened and closed here so that a pooled connection can be
// found again when curl picks it. The close callback outlives the exchange
// that opened the socket, so it takes no exchange data.
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  detail::TrackSocket(fd);
  static_cast<Exchange*>(p)->fresh.insert(fd);
  return fd;
}

int onCloseSocket(void*, curl_socket_t fd) {
  detail::UntrackSocket(fd);
  return ::close(fd);
}

// Called once the connection is chosen, before the request goes out. An
// idle connection has nothing to say; bytes waiting on a reused one (an
// answer to no request, or the end of the connection) would be read as
// this request's answer, so the connection is cut and the exchange retried
// on a fresh one. A connection opened for this exchange may hold the end
// of its TLS handshake; only a reused one is suspect.
int onConnectionChosen(void* p, char* peerIP, char*, int peerPort, int localPort) {
  auto* x = static_cast<Exchange*>(p);
  const int fd = detail::FindSocket(peerIP, peerPort, localPort);
  if (fd < 0 || x->fresh.count(fd) > 0 || !detail::HasUnreadBytes(fd)) return CURL_PREREQFUNC_OK;
  x->staleConnection = true;
  ::shutdown(fd, SHUT_RDWR);
  return CURL_PREREQFUNC_ABORT;
}

// curl calls this very often; asking whether the client is gone costs a
// system call, so ask ten times a second at most.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(p);
  const auto now = std::chrono::steady_clock::now();
  if (now < x->nextCancelCheck) return 0;
  x->nextCancelCheck = now + std::chrono::milliseconds(100);
  return x->req->cancelled() ? 1 : 0;
}

// Sets up the easy handle for one exchange; the header list is returned
// for the caller to free.
curl_slist* configure(CURL* c, const ClientRequest& req, Exchange& x, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_SHARE, Share::Get());
  // The shared cache keeps this many idle connections; curl's default of 5
  // would close most of them under concurrent requests, and a cache smaller
  // than the number of clients served at once makes every exchange past it
  // open and close a connection of its own.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 256L);
  // Larger reads than curl's 16 KiB: fewer callbacks and fewer writes
  // towards the client for a package document or a tarball.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (req.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (const std::string ca = detail::TrustOverride(); !ca.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());  // curl copies it
  const std::string proxy = proxyFor(req.url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" also stops curl's own lookup
  if (!proxyEnv().none.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxyEnv().none.c_str());

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.body != nullptr) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body != nullptr) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    if (req.bodyLength >= 0)
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
  }

  // curl would add Accept and Expect of its own; an empty "Name:" removes
  // them, and "Name;" sends a header whose value is empty.
  curl_slist* list = nullptr;
  for (const Headers::Field& f : req.headers.fields()) {
    const std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!req.headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnectionChosen);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  if (req.cancelled) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  }
  return list;
}

}  // namespace

ClientOutcome Do(const ClientRequest& req, const std::function<bool(const ClientResponse&)>& onHead,
                 const std::function<bool(std::string_view)>& onData) {
  thread_local Handle handle;
  CURL* c = handle.get();
  if (c == nullptr) return {Error("cannot start an HTTP exchange"), false, false, Status()};
  Exchange x;
  x.onHead = &onHead;
  x.onData = &onData;
  x.req = &req;
  x.curl = c;
  x.nextCancelCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = configure(c, req, x, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && x.staleConnection && !x.headDelivered) {
    // Nothing was sent on the stale connection; a new one is safe.
    x.staleConnection = false;
    x.head = ClientResponse{};
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(c);
  }
  ClientOutcome out;
  if (rc == CURLE_OK) {
    x.deliverHead();  // an answer without a body
  } else if (!x.stopped) {
    out.error = Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  out.headReceived = x.headDelivered;
  out.stopped = x.stopped;
  out.bodyError = x.bodyError;
  curl_slist_free_all(list);
  return out;
}

}  // namespace quenlatch::http
