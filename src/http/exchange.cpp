#include <ctime>

#include "http/exchange_internal.h"

namespace quenlatch::http::detail {
namespace {

// Up to this much of an answer is held back, so that a short answer can be
// sent with its length instead of in chunks.
constexpr size_t kBufferedAnswer = 32 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

}  // namespace

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool PrepareHead(Answer& res, int status, unsigned version, const Headers& headers, bool bodyless,
                 std::optional<size_t> bodyLength, bool& keepAlive) {
  res.result(static_cast<bhttp::status>(status));
  res.version(version);
  try {
    for (const Headers::Field& f : headers.fields()) res.insert(f.name, f.value);
  } catch (const std::exception&) {
    return false;  // a header Beast refuses to send
  }
  if (!headers.Has("Date")) res.set(bhttp::field::date, httpDate());
  if (!headers.Has("Content-Length") && !bodyless) {
    if (bodyLength) {
      res.content_length(*bodyLength);
    } else if (version >= 11) {
      res.chunked(true);
    } else {
      keepAlive = false;  // the end of the connection ends the body
    }
  }
  res.keep_alive(keepAlive);
  res.body().data = nullptr;
  res.body().more = !bodyless;
  return true;
}

Result<size_t> BodyReader::Read(char* out, size_t n) {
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

bool Writer::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (failed_) return false;
  if (head_ || BodylessStatus(status_)) return true;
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

bool Writer::Flush() {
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

void Writer::Finish() {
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

void Writer::commit(bool final) {
  if (status_ == 0) status_ = 200;
  committed_ = true;
  if (body_.failed()) keepAlive_ = false;
  const bool bodyless = head_ || BodylessStatus(status_);
  res_.emplace();
  if (!PrepareHead(*res_, status_, version_, headers_, bodyless,
                   final ? std::optional<size_t>(pending_.size()) : std::nullopt, keepAlive_)) {
    failed_ = true;
    return;
  }
  streaming_ = !bodyless;
  // The head waits for the first piece of the body, so that both go out
  // in one write; Flush and Finish send it alone when none comes.
  sr_.emplace(*res_);
}

void Writer::sendPending() {
  send(pending_);
  pending_.clear();
}

void Writer::send(std::string_view data) {
  if (data.empty() || failed_ || !streaming_) return;
  res_->body().data = const_cast<char*>(data.data());
  res_->body().size = data.size();
  res_->body().more = true;
  beast::error_code ec;
  bhttp::write(sock_, *sr_, ec);
  if (ec && ec != bhttp::error::need_buffer) failed_ = true;
}

}  // namespace quenlatch::http::detail
