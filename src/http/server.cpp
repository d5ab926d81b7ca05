// The HTTP server on Boost.Beast. Beast stays inside this file: it is slow
// to compile, and nothing outside needs it.
#include "http/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/listen.h"
#include "http/url.h"

namespace quenlatch::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Up to this much of an answer is held back, so that a short answer can be
// sent with its length instead of in chunks.
constexpr size_t kBufferedAnswer = 32 * 1024;
// A request body the handler left unread is drained up to this much to keep
// the connection; a larger one closes it.
constexpr size_t kMaxDrain = 256 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Reads a request's body from the connection as the handler asks for it.
class BodyReader final : public io::Reader {
 public:
  BodyReader(tcp::socket& sock, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser,
             bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), expectContinue_(expectContinue) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    if (expectContinue_) {
      // The client waits for leave to send the body; give it when the
      // handler first wants the body.
      expectContinue_ = false;
      beast::error_code ec;
      net::write(sock_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return quenlatch::Error(ec.message());
    }
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      beast::error_code ec;
      bhttp::read_some(sock_, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::partial_message || ec == net::error::eof) {
        failed_ = true;
        return io::UnexpectedEOF();
      }
      if (ec) {
        failed_ = true;
        return quenlatch::Error(ec.message());
      }
      const size_t got = n - parser_.get().body().size;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Whether the body broke off or was malformed: the connection can no
  // longer be trusted to frame another request.
  bool failed() const { return failed_; }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  bool failed_ = false;
};

class Writer final : public ResponseWriter {
 public:
  Writer(tcp::socket& sock, unsigned version, bool head, bool keepAlive, const BodyReader& body)
      : sock_(sock), version_(version), head_(head), keepAlive_(keepAlive), body_(body) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (head_ || bodylessStatus(status_)) return true;
    if (pending_.size() + data.size() <= kBufferedAnswer) {
      pending_.append(data);
      return true;
    }
    // Large writes go out from the caller's buffer, without a copy.
    if (!committed_) commit(false);
    sendPending();
    send(data);
    return !failed_;
  }

  void Abort() override { failed_ = true; }

  bool Flush() override {
    if (failed_) return false;
    if (!committed_) commit(false);
    sendPending();
    if (!failed_ && !sr_->is_header_done()) {
      beast::error_code ec;
      bhttp::write_header(sock_, *sr_, ec);
      if (ec) failed_ = true;
    }
    return !failed_;
  }

  // Completes the answer after the handler returned.
  void Finish() {
    if (failed_) return;
    if (!committed_) commit(true);
    sendPending();
    if (failed_) return;
    // The head goes out now if no body carried it; a streamed body ends.
    res_->body().data = nullptr;
    res_->body().size = 0;
    res_->body().more = false;
    beast::error_code ec;
    bhttp::write(sock_, *sr_, ec);
    if (ec && ec != bhttp::error::need_buffer) failed_ = true;
  }

  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  void commit(bool final) {
    if (status_ == 0) status_ = 200;
    committed_ = true;
    if (body_.failed()) keepAlive_ = false;
    res_.emplace(static_cast<bhttp::status>(status_), version_);
    try {
      for (const Headers::Field& f : headers_.fields()) res_->insert(f.name, f.value);
    } catch (const std::exception&) {
      failed_ = true;  // a header Beast refuses to send
      return;
    }
    if (!headers_.Has("Date")) res_->set(bhttp::field::date, httpDate());
    const bool bodyless = head_ || bodylessStatus(status_);
    if (!headers_.Has("Content-Length") && !bodyless) {
      if (final) {
        res_->content_length(pending_.size());
      } else if (version_ >= 11) {
        res_->chunked(true);
      } else {
        keepAlive_ = false;  // the end of the connection ends the body
      }
    }
    res_->keep_alive(keepAlive_);
    streaming_ = !bodyless;
    res_->body().data = nullptr;
    res_->body().more = streaming_;
    // The head waits for the first piece of the body, so that both go out
    // in one write; Flush and Finish send it alone when none comes.
    sr_.emplace(*res_);
  }

  void sendPending() {
    send(pending_);
    pending_.clear();
  }

  void send(std::string_view data) {
    if (data.empty() || failed_ || !streaming_) return;
    res_->body().data = const_cast<char*>(data.data());
    res_->body().size = data.size();
    res_->body().more = true;
    beast::error_code ec;
    bhttp::write(sock_, *sr_, ec);
    if (ec && ec != bhttp::error::need_buffer) failed_ = true;
  }

  tcp::socket& sock_;
  unsigned version_;
  bool head_;
  bool keepAlive_;
  const BodyReader& body_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool failed_ = false;
  bool streaming_ = false;
  std::string pending_;
  std::optional<bhttp::response<bhttp::buffer_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
};

// Splits the request-target into the request's URL parts; false when it is
// malformed.
bool parseTarget(std::string_view target, Request& r) {
  std::string_view pathAndQuery = target;
  if (!target.empty() && target[0] != '/' && target != "*") {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      r.host = std::string(target);  // authority-form, as CONNECT sends
      return true;
    }
    r.scheme = std::string(target.substr(0, scheme));
    std::string_view rest = target.substr(scheme + 3);
    const size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    pathAndQuery = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const size_t q = pathAndQuery.find('?');
  r.rawPath = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(pathAndQuery.substr(q + 1));
  if (r.rawPath.empty()) r.rawPath = "/";
  std::optional<std::string> decoded = PercentDecode(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

std::string remoteIP(const tcp::socket& sock) {
  beast::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

void writeRaw(tcp::socket& sock, std::string_view text) {
  beast::error_code ec;
  net::write(sock, net::buffer(text), ec);
}

void writeBadRequest(tcp::socket& sock) {
  writeRaw(sock,
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request");
}

// Opens, binds and listens; the error names the step that failed.
Status listenOn(tcp::acceptor& acc, const net::ip::address& ip, unsigned short port,
                const std::string& addr) {
  const tcp::endpoint ep(ip, port);
  beast::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return quenlatch::Error("listen tcp " + addr + ": socket: " + ec.message());
  // Only the unspecified IPv6 address stands for both families.
  if (ip.is_v6()) acc.set_option(net::ip::v6_only(!ip.is_unspecified()), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return quenlatch::Error("listen tcp " + addr + ": bind: " + ec.message());
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return quenlatch::Error("listen tcp " + addr + ": listen: " + ec.message());
  return std::nullopt;
}

// A request body is framed by Content-Length or by chunked coding as the
// final transfer coding; any other Transfer-Encoding leaves its end unknown,
// and reading on would take the body for the next request.
bool framingUnclear(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  return parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  int64_t port;
  std::string host;
  Handler handler;
  net::io_context ioc;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool shuttingDown = false;
  bool listening = false;
  bool listenFailed = false;
  int boundPort = 0;
  std::vector<int> listenFds;
  struct Conn {
    int fd;
    bool idle;
  };
  std::unordered_map<uint64_t, Conn> conns;
  uint64_t nextID = 0;

  // Marks the connection idle or busy; false when the server is shutting
  // down and the connection should close.
  bool setIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    conns[id].idle = idle;
    return !shuttingDown;
  }

  void serve(tcp::socket sock, uint64_t id);
  bool serveOne(tcp::socket& sock, beast::flat_buffer& buf);
  // Accepts connections, each on a thread of its own, until shutdown.
  void acceptLoop(tcp::acceptor& acc);
};

void Server::Impl::acceptLoop(tcp::acceptor& acc) {
  beast::error_code ec;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (shuttingDown) break;
    }
    tcp::socket sock(ioc);
    acc.accept(sock, ec);
    std::unique_lock lock(mu);
    if (shuttingDown) break;
    if (ec) {
      // Out of descriptors, or a connection reset before accept: wait a
      // moment and go on.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const uint64_t id = nextID++;
    conns[id] = {sock.native_handle(), false};
    lock.unlock();
    try {
      std::thread([impl = shared_from_this(), id, sock = std::move(sock)]() mutable {
        impl->serve(std::move(sock), id);
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard relock(mu);
      conns.erase(id);  // no thread for it: the socket closes with the lambda
    }
  }
}

bool Server::Impl::serveOne(tcp::socket& sock, beast::flat_buffer& buf) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  bhttp::read_header(sock, buf, parser, ec);
  if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
    return false;
  if (ec == bhttp::error::header_limit) {
    writeRaw(sock,
             "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    return false;
  }
  if (ec || framingUnclear(parser)) {
    writeBadRequest(sock);
    return false;
  }
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(CanonicalKey(f.name_string()), std::string(f.value()));
  if (!parseTarget(req.target, req)) {
    writeBadRequest(sock);
    return false;
  }
  if (req.host.empty()) req.host = req.headers.Get("Host");
  req.remoteIP = remoteIP(sock);
  req.hasBody = !parser.is_done();
  if (auto len = parser.content_length()) req.contentLength = static_cast<int64_t>(*len);
  const bool expectContinue = EqualFold(req.headers.Get("Expect"), "100-continue");
  BodyReader body(sock, buf, parser, expectContinue && req.hasBody);
  req.body = &body;
  const int fd = sock.native_handle();
  req.clientGone = [fd] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };

  bool keepAlive = parser.keep_alive();
  {
    std::lock_guard lock(mu);
    keepAlive = keepAlive && !shuttingDown;
  }
  Writer w(sock, req.version, req.method == "HEAD", keepAlive, body);
  try {
    handler(w, req);
  } catch (const std::exception&) {
    // A handler that throws loses its answer, never the server.
    if (!w.committed()) WriteError(w, "internal error", 500);
  }
  w.Finish();
  if (w.failed() || !w.keepAlive() || body.failed()) return false;

  // Drain what the handler did not read, within reason, to keep the
  // connection for the next request.
  char sink[8192];
  size_t drained = 0;
  while (!parser.is_done()) {
    Result<size_t> n = body.Read(sink, sizeof sink);
    if (!n || *n == 0 || (drained += *n) > kMaxDrain) return false;
  }
  return true;
}

void Server::Impl::serve(tcp::socket sock, uint64_t id) {
  beast::error_code ignored;
  // The head and the body go out in separate writes; without this, the
  // second waits for the peer's delayed acknowledgement of the first.
  sock.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buf;
  const int fd = sock.native_handle();
  for (;;) {
    if (buf.size() == 0) {
      // Idle until the next request begins; Shutdown wakes us.
      if (!setIdle(id, true)) break;
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    if (!setIdle(id, false)) break;
    if (!serveOne(sock, buf)) break;
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
  std::lock_guard lock(mu);
  conns.erase(id);
  cv.notify_all();
}

Server::Server(int64_t port, Handler handler, std::string host) : impl_(std::make_shared<Impl>()) {
  impl_->port = port;
  impl_->host = std::move(host);
  impl_->handler = std::move(handler);
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up is an error value, not a signal
}

Server::~Server() {
  // Handlers may refer to whatever owns this server: none may outlive it.
  // Cut every connection (a handler waiting on its client or upstream then
  // ends soon) and wait for their threads.
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.shuttingDown = true;
  for (int fd : s.listenFds) ::shutdown(fd, SHUT_RDWR);
  for (auto& [id, c] : s.conns) ::shutdown(c.fd, SHUT_RDWR);
  s.cv.wait(lock, [&] { return s.conns.empty(); });
}

Status Server::ListenAndServe() {
  Impl& s = *impl_;
  const auto fail = [&](quenlatch::Error e) -> Status {
    std::lock_guard lock(s.mu);
    s.listenFailed = true;
    s.cv.notify_all();
    return e;
  };
  if (s.port < 0 || s.port > 65535)
    return fail(quenlatch::Error("listen tcp: address " + std::to_string(s.port) + ": invalid port"));
  const auto port = static_cast<unsigned short>(s.port);
  const std::string addr = DescribeListen(s.host, s.port);

  tcp::acceptor acc(s.ioc);
  Status err;
  if (IsEveryInterface(s.host) && s.host != "0.0.0.0") {
    // Both families on one socket; a machine without IPv6 gets IPv4 alone.
    err = listenOn(acc, net::ip::address_v6::any(), port, addr);
    if (err && !acc.is_open()) err = listenOn(acc, net::ip::address_v4::any(), port, addr);
  } else if (s.host == kLoopback) {
    err = listenOn(acc, net::ip::address_v4::loopback(), port, addr);
  } else {
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(s.host, ec);
    err = ec ? Status(quenlatch::Error("listen tcp " + addr + ": " + ec.message()))
             : listenOn(acc, ip, port, addr);
  }
  if (err) return fail(*err);

  // The loopback default answers on ::1 as well, at the same port, when it
  // can; a machine without IPv6 (or with that port taken there) does without.
  tcp::acceptor companion(s.ioc);
  if (s.host == kLoopback &&
      listenOn(companion, net::ip::address_v6::loopback(), acc.local_endpoint().port(), addr)) {
    beast::error_code ignored;
    companion.close(ignored);
  }
  {
    std::lock_guard lock(s.mu);
    s.boundPort = acc.local_endpoint().port();
    s.listenFds.push_back(acc.native_handle());
    if (companion.is_open()) s.listenFds.push_back(companion.native_handle());
    s.listening = true;
    s.cv.notify_all();
  }

  std::thread second;
  if (companion.is_open()) {
    try {
      second = std::thread([&] { s.acceptLoop(companion); });
    } catch (const std::system_error&) {
      // Serving on 127.0.0.1 alone is still serving.
    }
  }
  s.acceptLoop(acc);
  if (second.joinable()) second.join();
  {
    std::lock_guard lock(s.mu);
    s.listenFds.clear();
  }
  beast::error_code ec;
  acc.close(ec);
  companion.close(ec);
  return std::nullopt;
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.shuttingDown = true;
  for (int fd : s.listenFds) ::shutdown(fd, SHUT_RDWR);  // wakes accept
  for (auto& [id, c] : s.conns) {
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
  }
  if (!s.cv.wait_for(lock, timeout, [&] { return s.conns.empty(); }))
    return quenlatch::Error("context deadline exceeded");
  return std::nullopt;
}

int Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundPort;
}

bool Server::WaitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->listening || impl_->listenFailed; });
  return impl_->listening;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

std::string_view StatusText(int status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string_view(text.data(), text.size());
}

}  // namespace quenlatch::http
