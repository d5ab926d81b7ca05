#pragma once

// The pieces of one request-answer exchange on a client connection: the
// request body as a reader, the answer as a writer, and the answer's head as
// the server frames it. Internal to the HTTP module: Beast stays behind it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "http/server.h"

namespace quenlatch::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using Answer = bhttp::response<bhttp::buffer_body>;
using AnswerSerializer = bhttp::response_serializer<bhttp::buffer_body>;

bool BodylessStatus(int status);

// Fills in an answer's head: the status, the given headers in order, a Date
// unless given, and the framing. bodyLength is the whole body's length when
// it is known now; otherwise a body without a Content-Length is chunked
// (HTTP/1.1) or ends with the connection (HTTP/1.0, keepAlive turns false).
// False when Beast refuses a header: the answer cannot be sent.
bool PrepareHead(Answer& res, int status, unsigned version, const Headers& headers, bool bodyless,
                 std::optional<size_t> bodyLength, bool& keepAlive);

// Reads a request's body from the connection as the handler asks for it.
class BodyReader final : public io::Reader {
 public:
  BodyReader(tcp::socket& sock, beast::flat_buffer& buf, RequestParser& parser, bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), expectContinue_(expectContinue) {}

  Result<size_t> Read(char* out, size_t n) override;

  // Whether the body broke off or was malformed: the connection can no
  // longer be trusted to frame another request.
  bool failed() const { return failed_; }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool expectContinue_;
  bool failed_ = false;
};

// The handler's answer, written to the connection as it comes.
class Writer final : public ResponseWriter {
 public:
  Writer(tcp::socket& sock, unsigned version, bool head, bool keepAlive, const BodyReader& body)
      : sock_(sock), version_(version), head_(head), keepAlive_(keepAlive), body_(body) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override;
  void Abort() override { failed_ = true; }
  bool Flush() override;

  // Completes the answer after the handler returned.
  void Finish();

  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  void commit(bool final);
  void sendPending();
  void send(std::string_view data);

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
  std::optional<Answer> res_;
  std::optional<AnswerSerializer> sr_;
};

}  // namespace quenlatch::http::detail
