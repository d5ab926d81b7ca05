#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <iterator>
#include <memory>

#include "http/relay_internal.h"
#include "http/sockets.h"

namespace quenlatch::http::detail {
namespace {

// As long as the HTTP client waits for a connection to be made.
constexpr std::chrono::seconds kConnectTimeout{30};
// Idle connections older than this are not reused: an upstream closes its
// idle connections sooner or later, and then the first request on one fails.
constexpr std::chrono::seconds kMaxIdleAge{118};
// Idle connections kept per upstream and event loop.
constexpr size_t kMaxIdle = 256;
// An upstream answer's head may be this large.
constexpr uint32_t kMaxAnswerHead = 1 << 20;
// Spare buffers kept per event loop.
constexpr size_t kMaxSpare = 128;
constexpr size_t kPiece = RelayLoop::kPiece;

std::string requestHead(const Relay& r) {
  size_t size = r.method.size() + r.target.size() + r.host.size() + 32;
  for (const Headers::Field& f : r.headers.fields()) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(r.method).append(" ").append(r.target).append(" HTTP/1.1\r\n");
  if (!r.headers.Has("Host")) {
    const bool v6 = r.host.find(':') != std::string::npos;
    const bool defaultPort = r.port == (r.tls ? "443" : "80");
    out += "Host: " + (v6 ? "[" + r.host + "]" : r.host) + (defaultPort ? "" : ":" + r.port) + "\r\n";
  }
  for (const Headers::Field& f : r.headers.fields()) {
    out += f.name;
    out += f.value.empty() ? ":" : ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

class RelayOp : public std::enable_shared_from_this<RelayOp> {
 public:
  RelayOp(RelayLoop& loop, RelayClient client, Relay relay, std::function<void(int)> upstream,
          std::function<void(bool)> done, std::function<void()> divert)
      : loop_(loop),
        client_(client),
        relay_(std::move(relay)),
        upstreamFd_(std::move(upstream)),
        done_(std::move(done)),
        divert_(std::move(divert)),
        ex_(client.sock.get_executor()) {}

  void start() {
    key_ = (relay_.tls ? "https " : "http ") + relay_.host + " " + relay_.port;
    head_ = requestHead(relay_);
    watchClient();
    if (std::optional<UpstreamStream> s = loop_.Take(key_)) {
      up_.emplace(std::move(*s));
      reused_ = true;
      upstreamFd_(up_->socket().native_handle());
      send();
      return;
    }
    connect();
  }

 private:
  void connect() {
    reused_ = false;
    connected_ = false;
    up_.emplace(ex_);
    timer_.emplace(ex_);
    timer_->expires_after(kConnectTimeout);
    timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->connected_) self->closeUpstream();
    });
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(relay_.host, ec);
    if (!ec) {
      const tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(relay_.port)));
      up_->socket().open(ep.protocol(), ec);
      if (ec) return fail("dial tcp: " + ec.message());
      upstreamFd_(up_->socket().native_handle());
      up_->socket().async_connect(ep,
                                  [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
      return;
    }
    resolver_.emplace(ex_);
    resolver_->async_resolve(
        relay_.host, relay_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type rs) {
          if (ec) return self->fail("dial tcp: lookup " + self->relay_.host + ": " + ec.message());
          net::async_connect(self->up_->socket(), rs, [self](beast::error_code ec, const tcp::endpoint&) {
            if (!ec) self->upstreamFd_(self->up_->socket().native_handle());
            self->onConnect(ec);
          });
        });
  }

  void onConnect(beast::error_code ec) {
    if (!up_->socket().is_open()) return connectFailed("dial tcp", "connection timed out");
    if (ec) return connectFailed("dial tcp", ec.message());
    beast::error_code ignored;
    up_->socket().set_option(tcp::no_delay(true), ignored);
    if (!relay_.tls) return connected();
    // The connect timer goes on running: the handshake is part of making
    // the connection.
    tls_ = ClientTLS();
    auto& stream = up_->UseTLS(*tls_);
    if (!PrepareTLS(stream.native_handle(), relay_.host)) return connectFailed("tls", "cannot name the host");
    stream.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (!self->up_->socket().is_open()) return self->connectFailed("tls", "handshake timed out");
      if (ec) return self->connectFailed("tls", HandshakeError(self->up_->TLSHandle(), ec));
      self->connected();
    });
  }

  void connected() {
    connected_ = true;
    stopTimer();
    send();
  }

  void connectFailed(const std::string& step, const std::string& why) {
    connected_ = true;
    stopTimer();
    fail(step + " " + relay_.host + ":" + relay_.port + ": " + why);
  }

  void send() {
    net::async_write(*up_, net::buffer(head_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->retryOrFail("write: " + ec.message());
      self->readHead();
    });
  }

  void readHead() {
    answer_.emplace();
    answer_->header_limit(kMaxAnswerHead);
    answer_->body_limit(boost::none);
    if (client_.head) answer_->skip(true);
    bhttp::async_read_header(*up_, buf_, *answer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // A reused connection that fails before any byte of the answer was
  // closed by the upstream as it went out: the request goes again on a
  // fresh one, as nothing of it can have been acted on.
  void retryOrFail(const std::string& why) {
    if (reused_ && !clientGone_ && !(answer_ && answer_->got_some())) {
      closeUpstream();
      buf_.clear();
      answer_.reset();
      return connect();
    }
    fail(why);
  }

  void onHead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) return retryOrFail("unexpected EOF");
    if (ec) return retryOrFail("read: " + ec.message());
    const int status = answer_->get().result_int();
    if (status >= 100 && status < 200 && status != 101) return readHead();  // an interim answer
    Headers h;
    h.Reserve(static_cast<size_t>(std::distance(answer_->get().begin(), answer_->get().end())));
    for (const auto& f : answer_->get()) h.Add(CanonicalKey(f.name_string()), std::string(f.value()));
    if (relay_.editAnswer) relay_.editAnswer(h);
    keepAlive_ = client_.keepAlive;
    bodyless_ = client_.head || BodylessStatus(status);
    res_.emplace();
    if (!PrepareHead(*res_, status, client_.version, h, bodyless_, std::nullopt, keepAlive_)) return abort();
    sr_.emplace(*res_);
    if (relay_.watch && !bodyless_) watch_ = relay_.watch(status, h);
    if (answer_->is_done()) return watch_ ? look(0) : writePiece(piece_.get(), 0);
    readPiece();
  }

  // The watch sees each piece before the client does; what it has seen
  // waits in held_ until it lets the body pass.
  void look(size_t n) {
    const bool ended = answer_->is_done();
    switch (watch_->Look(std::string_view(piece_.get(), n), ended)) {
      case BodyWatch::Say::kMore:
        if (wrote_) return abort();
        if (ended) return divert();
        held_.append(piece_.get(), n);
        return readPiece();
      case BodyWatch::Say::kDivert:
        if (wrote_) return abort();
        return divert();
      case BodyWatch::Say::kCut:
        return abort();
      case BodyWatch::Say::kPass:
        break;
    }
    if (held_.empty()) return writePiece(piece_.get(), n);
    held_.append(piece_.get(), n);
    writePiece(held_.data(), held_.size());
  }

  void readPiece() {
    answer_->get().body().data = piece_.get();
    answer_->get().body().size = kPiece;
    bhttp::async_read_some(*up_, buf_, *answer_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onPiece(ec); });
  }

  void onPiece(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // Before the client has seen anything, the upstream gave no valid
      // answer; after, the body broke off and must not pass for whole.
      if (!wrote_) return fail("read: " + ec.message());
      return abort();
    }
    const size_t got = kPiece - answer_->get().body().size;
    if (got == 0 && !answer_->is_done()) return readPiece();
    if (watch_) return look(got);
    writePiece(piece_.get(), got);
  }

  void writePiece(char* data, size_t n) {
    // The head goes with the first piece: only now is the answer the client's.
    if (!wrote_ && relay_.onStatus) relay_.onStatus(res_->result_int());
    wrote_ = true;
    res_->body().data = n > 0 && !bodyless_ ? data : nullptr;
    res_->body().size = bodyless_ ? 0 : n;
    res_->body().more = !answer_->is_done() && !bodyless_;
    bhttp::async_write(client_.sock, *sr_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return self->abort();
      self->held_.clear();
      if (!self->answer_->is_done()) return self->readPiece();
      self->complete();
    });
  }

  // The request goes back to the server's handler: nothing has reached the
  // client, and the upstream connection, its answer unread, is not reused.
  void divert() {
    stopTimer();
    closeUpstream();
    answer_.reset();
    loop_.GiveBack(std::move(buffers_));
    loop_.Unwatch(client_.sock.native_handle());
    upstreamFd_(-1);
    divert_();
  }

  void complete() {
    stopTimer();
    // Bytes after the answer were asked for by nobody: not a connection to reuse.
    if (answer_->keep_alive() && up_->socket().is_open() && buf_.size() == 0) {
      loop_.Put(key_, std::move(*up_));
      up_.reset();
    } else {
      closeUpstream();
    }
    finish(keepAlive_);
  }

  void fail(const std::string& why) {
    stopTimer();
    closeUpstream();
    upstreamFd_(-1);
    if (relay_.onError) relay_.onError(clientGone_ ? "the client went away" : why);
    if (relay_.onStatus) relay_.onStatus(502);
    keepAlive_ = client_.keepAlive;
    res_.emplace();
    PrepareHead(*res_, 502, client_.version, Headers{}, client_.head, 0, keepAlive_);
    res_->body().more = false;
    sr_.emplace(*res_);
    bhttp::async_write(client_.sock, *sr_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->finish(self->keepAlive_ && !ec);
    });
  }

  // The answer cannot be completed: the client connection closes.
  void abort() {
    stopTimer();
    closeUpstream();
    finish(false);
  }

  // Hands the client connection back.
  void finish(bool keepAlive) {
    answer_.reset();  // holds a reference to the buffers
    loop_.GiveBack(std::move(buffers_));
    loop_.Unwatch(client_.sock.native_handle());
    upstreamFd_(-1);
    done_(keepAlive);
  }

  // While the upstream is waited for, a client that hangs up abandons the
  // exchange, as the HTTP client does for handlers.
  void watchClient() {
    loop_.Watch(client_.sock.native_handle(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->clientGone_ = true;
        self->closeUpstream();
      }
    });
  }

  void stopTimer() {
    if (timer_) timer_->cancel();
  }

  void closeUpstream() {
    if (!up_) return;
    beast::error_code ignored;
    up_->socket().close(ignored);
  }

  RelayLoop& loop_;
  RelayClient client_;
  Relay relay_;
  std::function<void(int)> upstreamFd_;
  std::function<void(bool)> done_;
  std::function<void()> divert_;
  tcp::socket::executor_type ex_;
  std::string key_;
  std::string head_;
  std::optional<UpstreamStream> up_;
  std::shared_ptr<ssl::context> tls_;  // outlives the TLS stream made from it
  std::optional<tcp::resolver> resolver_;
  std::optional<net::steady_timer> timer_;
  bool clientGone_ = false;
  bool reused_ = false;
  bool connected_ = false;
  bool wrote_ = false;
  bool keepAlive_ = false;
  bool bodyless_ = false;
  RelayLoop::Buffers buffers_ = loop_.TakeBuffers();
  beast::flat_buffer& buf_ = buffers_.read;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> answer_;
  std::optional<Answer> res_;
  std::optional<AnswerSerializer> sr_;
  std::unique_ptr<char[]>& piece_ = buffers_.piece;
  std::unique_ptr<BodyWatch> watch_;
  std::string held_;  // the body's start, seen by the watch and not yet sent
};

}  // namespace

std::optional<UpstreamStream> RelayLoop::Take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  const auto oldest = std::chrono::steady_clock::now() - kMaxIdleAge;
  std::vector<Idle>& list = it->second;
  while (!list.empty()) {
    Idle idle = std::move(list.back());
    list.pop_back();
    if (idle.since >= oldest && !idle.conn.HasUnread()) return std::move(idle.conn);
    beast::error_code ignored;
    idle.conn.socket().close(ignored);
  }
  return std::nullopt;
}

void RelayLoop::Put(const std::string& key, UpstreamStream conn) {
  std::vector<Idle>& list = idle_[key];
  if (list.size() >= kMaxIdle) {
    beast::error_code ignored;
    list.front().conn.socket().close(ignored);
    list.erase(list.begin());
  }
  list.push_back({std::move(conn), std::chrono::steady_clock::now()});
}

RelayLoop::Buffers RelayLoop::TakeBuffers() {
  if (spare_.empty()) {
    Buffers b;
    // Beast reads no more than the buffer's free room at a time.
    b.read.reserve(kPiece);
    b.piece = std::make_unique_for_overwrite<char[]>(kPiece);
    return b;
  }
  Buffers b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void RelayLoop::GiveBack(Buffers b) {
  if (spare_.size() >= kMaxSpare || !b.piece || b.read.capacity() > 4 * kPiece) return;
  b.read.clear();
  spare_.push_back(std::move(b));
}

void RelayLoop::Watch(int fd, std::function<void()> gone) {
  watched_[fd] = std::move(gone);
  if (sweeping_) return;
  sweeping_ = true;
  timer_.expires_after(std::chrono::milliseconds(100));
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void RelayLoop::Unwatch(int fd) { watched_.erase(fd); }

void RelayLoop::sweep() {
  sweeping_ = false;
  std::vector<pollfd> fds;
  fds.reserve(watched_.size());
  for (const auto& [fd, gone] : watched_) fds.push_back({fd, POLLRDHUP, 0});
  if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
    for (const pollfd& p : fds) {
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      auto it = watched_.find(p.fd);
      if (it == watched_.end()) continue;
      std::function<void()> gone = std::move(it->second);
      watched_.erase(it);
      gone();
    }
  }
  if (watched_.empty()) return;
  sweeping_ = true;
  timer_.expires_after(std::chrono::milliseconds(100));
  timer_.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void StartRelay(RelayLoop& loop, RelayClient client, Relay relay, std::function<void(int fd)> upstream,
                std::function<void(bool keepAlive)> done, std::function<void()> divert) {
  std::make_shared<RelayOp>(loop, client, std::move(relay), std::move(upstream), std::move(done),
                            std::move(divert))
      ->start();
}

}  // namespace quenlatch::http::detail
