#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

// The HTTP/1.1 server both the proxy and the API run on: keep-alive,
// streamed bodies both ways, graceful shutdown. Connections wait on a small
// set of event-loop threads (one per core), so that an idle or waiting
// connection holds no thread; each request goes to a handler on a thread
// of its own from a pool, or, when a relay takes it, to an upstream
// without any thread of its own.
namespace quenlatch::http {

struct Request {
  std::string method;
  std::string target;   // the request-target as sent
  std::string scheme;   // only for absolute-form targets ("GET http://host/p")
  std::string host;     // the target's authority, else the Host header
  std::string rawPath;  // escaped, as sent
  std::string path;     // decoded
  std::string rawQuery;
  Headers headers;
  std::string remoteIP;
  unsigned version = 11;       // 10 or 11
  io::Reader* body = nullptr;  // never null; at its end at once when there is no body
  bool hasBody = false;
  int64_t contentLength = -1;                 // -1 when unknown (chunked) or absent
  std::map<std::string, std::string> params;  // wildcards of the matched route
  std::function<bool()> clientGone;           // whether the client has hung up
};

// Where a handler writes its answer. Until the handler returns or more than
// a small buffer has been written, nothing is sent, so a short answer goes
// out with a Content-Length and a long one is streamed.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The status; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  // False when the client is gone; later writes are dropped.
  virtual bool Write(std::string_view data) = 0;
  // Sends what is buffered now (the head included).
  virtual bool Flush() = 0;
  // Gives up on the answer: the connection closes without completing it,
  // so that the client cannot take a cut body for a whole one.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Looks at each piece of an answer's body before it reaches the client.
class BodyWatch {
 public:
  // kMore: hold the piece and show the next (only before any kPass).
  // kPass: send what is held and this piece, and show every later one.
  // kDivert: give the request back to the handler (only before any kPass).
  // kCut: close the connection without sending this piece or completing
  // the answer.
  enum class Say { kMore, kPass, kDivert, kCut };
  virtual ~BodyWatch() = default;
  // The next bytes of the body as they came; ended when no more follow.
  virtual Say Look(std::string_view bytes, bool ended) = 0;
};

// An exchange with an upstream that the server carries out on its event
// loop in place of a handler: the request goes out as described, the
// answer's status, headers (after editAnswer) and body stream back. A
// pooled upstream connection that holds bytes nobody asked for is never
// reused. No valid answer from the upstream: onError gets the cause, and
// the client gets 502 with an empty body.
struct Relay {
  std::string method;
  std::string host;  // a name or an address, without brackets
  std::string port;
  // HTTPS: the upstream's certificate is verified as the HTTP client
  // verifies it (trusted authorities, the host's name or address).
  bool tls = false;
  std::string target;  // the request-target sent upstream: path and query
  Headers headers;     // sent in this order, the Host among them
  std::function<void(Headers&)> editAnswer;
  std::function<void(const std::string&)> onError;
  // Given the answer's status and headers (after editAnswer), a watch over
  // its body, or null to stream it unwatched. When the watch diverts,
  // nothing has reached the client: the exchange is dropped and the request
  // goes to the handler, as if no relay had taken it.
  std::function<std::unique_ptr<BodyWatch>(int status, const Headers& headers)> watch;
  // The status the client is sent: the upstream's, or 502;
  // not called for an exchange a watch diverts to the handler.
  std::function<void(int)> onStatus;
};

// Sees each request first, before any of its body is read; a Relay takes
// the request away from the handler.
using RelayPicker = std::function<std::optional<Relay>(const Request&)>;

// A plain-text error answer: the status, text/plain, nosniff, no
// Content-Length of the handler's, and the message and a newline.
void WriteError(ResponseWriter& w, std::string_view message, int status);

class Server {
 public:
  // host: "" for every interface, an IP address, or http::kLoopback
  // (127.0.0.1, with ::1 beside it where the machine has IPv6).
  Server(int64_t port, Handler handler, std::string host = "");
  // Closes every connection and waits until no handler runs any more.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before ListenAndServe: requests the picker takes are relayed.
  void SetRelay(RelayPicker picker);

  // Listens at the host and port and serves until Shutdown.
  // Returns nothing after Shutdown; a listen failure comes back as an error.
  Status ListenAndServe();

  // Stops accepting, closes idle connections and waits for running
  // requests until the timeout; then "context deadline exceeded".
  Status Shutdown(std::chrono::milliseconds timeout);

  // The port actually listened on, once listening (0 before).
  int port() const;
  // Waits until the server listens or has failed to; false on failure.
  bool WaitListening(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlatch::http
