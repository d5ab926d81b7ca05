// The HTTP server on Boost.Beast and Asio. Beast stays inside the http
// module: it is slow to compile, and nothing outside needs it.
#include "http/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/exchange_internal.h"
#include "http/handler_pool.h"
#include "http/listen.h"
#include "http/relay_internal.h"
#include "http/url.h"

namespace quenlatch::http {
namespace {

using namespace detail;  // NOLINT: the module's own internals

// A request body the handler left unread is drained up to this much to keep
// the connection; a larger one closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// Handler threads kept waiting for work, and how long the others wait
// before they end.
constexpr size_t kKeptHandlerThreads = 4;
constexpr std::chrono::seconds kHandlerIdleLimit{10};

// One event loop on a thread of its own, with the upstream connections its
// relays keep alive.
struct Reactor {
  net::io_context ioc{1};
  RelayLoop relays{ioc};
  std::thread thread;
};

size_t reactorCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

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
  return Status::Ok();
}

// A request body is framed by Content-Length or by chunked coding as the
// final transfer coding; any other Transfer-Encoding leaves its end unknown,
// and reading on would take the body for the next request.
bool framingUnclear(const bhttp::request_parser<bhttp::buffer_body>& parser) {
  return parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
}

}  // namespace

struct Server::Impl {
  int64_t port;
  std::string host;
  Handler handler;
  RelayPicker relay;
  net::io_context ioc;  // the listening sockets'
  std::vector<std::unique_ptr<Reactor>> reactors;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> reactorWork;
  size_t nextReactor = 0;
  HandlerPool handlers{kKeptHandlerThreads, kHandlerIdleLimit};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool shuttingDown = false;
  // shuttingDown, for the event loops to read without the lock.
  std::atomic<bool> stoppingNow{false};
  bool listening = false;
  bool listenFailed = false;
  int boundPort = 0;
  std::vector<int> listenFds;
  struct Connection;
  // The connections, for Shutdown and the destructor. What changes with
  // every request (idle or busy, the upstream in use) lives in the
  // Connection itself, so that the event loops do not contend for mu.
  struct Conn {
    int fd;
    Reactor* reactor;
    std::weak_ptr<Connection> conn;
  };
  std::unordered_map<uint64_t, Conn> conns;
  uint64_t nextID = 0;

  ~Impl() { stopReactors(); }

  bool stopping() const { return stoppingNow.load(); }
  // Under mu.
  void beginStopping() {
    shuttingDown = true;
    stoppingNow.store(true);
  }
  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  void startReactors();
  void stopReactors();
  // Accepts connections, each served by one of the event loops, until
  // shutdown.
  void acceptLoop(tcp::acceptor& acc);
};

// One client connection: its requests are read on its event loop; each
// goes to a relay there or to a handler thread, and the connection comes
// back to the loop to wait for the next.
struct Server::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(Impl& srv, Reactor& reactor, tcp::socket sock, uint64_t id)
      : srv(srv), reactor(reactor), sock(std::move(sock)), id(id) {}

  void start() {
    beast::error_code ignored;
    // The head and the body may go out in separate writes; without this,
    // the second waits for the peer's delayed acknowledgement of the first.
    sock.set_option(tcp::no_delay(true), ignored);
    ip = remoteIP(sock);
    waitIdle();
  }

  // Shutdown, on this connection's loop: a connection waiting for a
  // request of which nothing has come yet is closed.
  void closeIfIdle() {
    beast::error_code ec;
    if (idle && !parser->got_some() && sock.available(ec) == 0) sock.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  // Idle until the next request begins. The read goes straight on: a
  // separate wait for the socket to be readable would cost a system call
  // per request.
  void waitIdle() {
    idle = buf.size() == 0;
    // Marked idle before asking whether the server stops: Shutdown marks
    // the server stopping before it looks for idle connections, so one of
    // the two sees the other and the connection is closed either way.
    idleNow.store(idle);
    if (idle && srv.stopping()) return close();
    readHead();
  }

  void readHead() {
    parser.emplace();
    parser->header_limit(1 << 20);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(sock, buf, *parser,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    idle = false;
    idleNow.store(false);
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
      return close();
    if (ec == bhttp::error::header_limit) {
      writeRaw(sock,
               "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      return close();
    }
    if (ec || framingUnclear(*parser) || !makeRequest()) {
      writeBadRequest(sock);
      return close();
    }
    keepAlive = parser->keep_alive() && !srv.stopping();
    if (srv.relay && !req.hasBody) {
      if (std::optional<Relay> relay = srv.relay(req)) return startRelay(std::move(*relay));
    }
    srv.handlers.Run([self = shared_from_this()] { self->serveOnHandlerThread(); });
  }

  // The request as handlers see it; false when its target is malformed.
  bool makeRequest() {
    auto& msg = parser->get();
    req = Request{};
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    req.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.Add(CanonicalKey(f.name_string()), std::string(f.value()));
    if (!parseTarget(req.target, req)) return false;
    if (req.host.empty()) req.host = req.headers.Get("Host");
    req.remoteIP = ip;
    req.hasBody = !parser->is_done();
    if (auto len = parser->content_length()) req.contentLength = static_cast<int64_t>(*len);
    const int fd = sock.native_handle();
    req.clientGone = [fd] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    return true;
  }

  void startRelay(Relay relay) {
    auto self = shared_from_this();
    StartRelay(
        reactor.relays, {sock, req.version, req.method == "HEAD", keepAlive}, std::move(relay),
        [self](int fd) { self->upstreamNow.store(fd); },
        [self](bool keep) { keep ? self->waitIdle() : self->close(); },
        [self] { self->srv.handlers.Run([self] { self->serveOnHandlerThread(); }); });
  }

  // Runs the handler with blocking reads and writes on the socket, which
  // nothing else touches meanwhile; then hands the connection back.
  void serveOnHandlerThread() {
    const bool expectContinue = EqualFold(req.headers.Get("Expect"), "100-continue");
    BodyReader body(sock, buf, *parser, expectContinue && req.hasBody);
    req.body = &body;
    Writer w(sock, req.version, req.method == "HEAD", keepAlive, body);
    try {
      srv.handler(w, req);
    } catch (const std::exception&) {
      // A handler that throws loses its answer, never the server.
      if (!w.committed()) WriteError(w, "internal error", 500);
    }
    w.Finish();
    bool keep = !w.failed() && w.keepAlive() && !body.failed();
    // Drain what the handler did not read, within reason, to keep the
    // connection for the next request.
    char sink[8192];
    size_t drained = 0;
    while (keep && !parser->is_done()) {
      Result<size_t> n = body.Read(sink, sizeof sink);
      if (!n || *n == 0 || (drained += *n) > kMaxDrain) keep = false;
    }
    req = Request{};
    net::post(reactor.ioc, [self = shared_from_this(), keep] { keep ? self->waitIdle() : self->close(); });
  }

  void close() {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    srv.forget(id);
  }

  Impl& srv;
  Reactor& reactor;
  tcp::socket sock;
  uint64_t id;
  std::string ip;
  beast::flat_buffer buf;
  std::optional<RequestParser> parser;
  Request req;
  bool keepAlive = false;
  bool idle = false;  // waiting for a request to begin

 public:
  std::atomic<bool> idleNow{false};  // idle, as Shutdown reads it
  std::atomic<int> upstreamNow{-1};  // the socket of a relay in progress, or -1
};

void Server::Impl::startReactors() {
  std::lock_guard lock(mu);
  if (!reactors.empty()) return;
  for (size_t i = 0; i < reactorCount(); ++i) {
    auto r = std::make_unique<Reactor>();
    reactorWork.push_back(net::make_work_guard(r->ioc));
    r->thread = std::thread([ioc = &r->ioc] { ioc->run(); });
    reactors.push_back(std::move(r));
  }
}

void Server::Impl::stopReactors() {
  for (auto& w : reactorWork) w.reset();
  for (auto& r : reactors) r->ioc.stop();
  for (auto& r : reactors) {
    if (r->thread.joinable()) r->thread.join();
  }
  reactors.clear();
}

void Server::Impl::acceptLoop(tcp::acceptor& acc) {
  beast::error_code ec;
  for (;;) {
    std::unique_lock lock(mu);
    if (shuttingDown) break;
    Reactor& reactor = *reactors[nextReactor++ % reactors.size()];
    lock.unlock();
    tcp::socket sock(reactor.ioc);
    acc.accept(sock, ec);
    lock.lock();
    if (shuttingDown) break;
    if (ec) {
      // Out of descriptors, or a connection reset before accept: wait a
      // moment and go on.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const uint64_t id = nextID++;
    const int fd = sock.native_handle();
    auto conn = std::make_shared<Connection>(*this, reactor, std::move(sock), id);
    conns[id] = {fd, &reactor, conn};
    lock.unlock();
    net::post(reactor.ioc, [conn] { conn->start(); });
  }
}

Server::Server(int64_t port, Handler handler, std::string host) : impl_(std::make_shared<Impl>()) {
  impl_->port = port;
  impl_->host = std::move(host);
  impl_->handler = std::move(handler);
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up is an error value, not a signal
}

Server::~Server() {
  // Handlers may refer to whatever owns this server: none may outlive it.
  // Cut every connection and its upstream (a handler waiting on its client
  // or upstream then ends soon) and wait for them.
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.beginStopping();
  for (int fd : s.listenFds) ::shutdown(fd, SHUT_RDWR);
  for (auto& [id, c] : s.conns) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (auto live = c.conn.lock(); live && live->upstreamNow >= 0) ::shutdown(live->upstreamNow, SHUT_RDWR);
  }
  s.cv.wait(lock, [&] { return s.conns.empty(); });
  lock.unlock();
  s.stopReactors();
}

void Server::SetRelay(RelayPicker picker) { impl_->relay = std::move(picker); }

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
    if (!err.ok() && !acc.is_open()) err = listenOn(acc, net::ip::address_v4::any(), port, addr);
  } else if (s.host == kLoopback) {
    err = listenOn(acc, net::ip::address_v4::loopback(), port, addr);
  } else {
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(s.host, ec);
    err = ec ? Status(quenlatch::Error("listen tcp " + addr + ": " + ec.message()))
             : listenOn(acc, ip, port, addr);
  }
  if (!err.ok()) return fail(err.error());

  // The loopback default answers on ::1 as well, at the same port, when it
  // can; a machine without IPv6 (or with that port taken there) does without.
  tcp::acceptor companion(s.ioc);
  if (s.host == kLoopback &&
      !listenOn(companion, net::ip::address_v6::loopback(), acc.local_endpoint().port(), addr).ok()) {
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

  s.startReactors();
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
  return Status::Ok();
}

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.beginStopping();
  for (int fd : s.listenFds) ::shutdown(fd, SHUT_RDWR);  // wakes accept
  for (auto& [id, c] : s.conns) {
    auto live = c.conn.lock();
    if (!live || !live->idleNow) continue;
    net::post(c.reactor->ioc, [conn = c.conn] {
      if (auto still = conn.lock()) still->closeIfIdle();
    });
  }
  if (!s.cv.wait_for(lock, timeout, [&] { return s.conns.empty(); }))
    return quenlatch::Error("context deadline exceeded");
  return Status::Ok();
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

}  // namespace quenlatch::http
