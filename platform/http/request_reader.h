// The socket-free half of the HTTP server: reading requests off a
// connection's bytes and framing them, as the server does for every
// connection, and as the http_server fuzz target does without one. Beast
// appears here, so only platform/http's own sources and the fuzz target
// include it. Not thread-safe: one reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/request.h"
#include "platform/http/server_internal.h"

namespace sso::platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// Reads requests off one connection's bytes, one at a time: what is buffered
// is parsed first, and more is read only when the parser needs it. The
// buffer never holds more than the header limit plus the body limit, and
// between requests, once empty, it holds no memory.
class RequestReader {
  static constexpr size_t kShortestChunkedEnd = 5;

 public:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  enum class Step {
    kNeedMore,  // read more, then Parse again
    kHeader,    // the header is complete: check it, then AllowBody
    kMessage,   // the request is complete: Release it
    kFailed,    // Failure() says how to answer
  };

  RequestReader(size_t max_header_bytes, size_t max_body_bytes)
      : header_limit_(std::min<size_t>(max_header_bytes, UINT32_MAX)),
        body_limit_(max_body_bytes),
        buffer_(header_limit_ + body_limit_) {}

  // Starts the next request.
  void Begin() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(header_limit_));
    parser_->body_limit(body_limit_);
    header_checked_ = false;
    failure_ = {};
  }

  // Feeds what is buffered to the parser. Never throws: Beast refuses a
  // field of 64 KiB or more by throwing (its offsets are 16 bits), which
  // is a header too large here.
  Step Parse() {
    for (;;) {
      if (parser_->is_header_done() && !header_checked_) return Step::kHeader;
      if (parser_->is_done()) return Step::kMessage;
      if (buffer_.size() == 0) return Step::kNeedMore;
      // Beast (before 1.86) asserts that, once the last chunk is seen, it
      // is handed at least 5 bytes, though a client may send them a byte at
      // a time; no chunked body ends in fewer ("0\r\n\r\n"), so wait.
      if (parser_->is_header_done() && parser_->chunked() && buffer_.size() < kShortestChunkedEnd) {
        return Step::kNeedMore;
      }
      beast::error_code ec;
      size_t used = 0;
      const bool had_header = parser_->is_header_done();
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        return Fail(bhttp::status::request_header_fields_too_large);
      } catch (const std::exception&) {
        return Fail(bhttp::status::unknown);
      }
      // The header is parsed only once it is buffered whole, so `used` is
      // all of it.
      if (!ec && !had_header && parser_->is_header_done() &&
          HasObsFold(std::string_view(static_cast<const char*>(buffer_.data().data()), used))) {
        return Fail(bhttp::status::bad_request);
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return Step::kNeedMore;
      if (ec == bhttp::error::header_limit) return Fail(bhttp::status::request_header_fields_too_large);
      if (ec == bhttp::error::body_limit) return Fail(bhttp::status::payload_too_large);
      if (ec) return Fail(bhttp::status::bad_request);
      if (used == 0 && !parser_->is_done() && (header_checked_ || !parser_->is_header_done())) {
        return Step::kNeedMore;
      }
    }
  }

  // After kHeader: the header is accepted, and at most `limit` bytes of
  // body will be. False when its Content-Length is already more.
  bool AllowBody(size_t limit) {
    header_checked_ = true;
    if (auto length = parser_->content_length(); length && *length > limit) {
      failure_ = bhttp::status::payload_too_large;
      return false;
    }
    // Chunks are counted against the limit as they come.
    parser_->body_limit(limit);
    parser_->eager(true);
    return true;
  }

  // The status to answer after kFailed; unknown: close without answering.
  bhttp::status Failure() const { return failure_; }

  const Parser::value_type& Message() const { return parser_->get(); }
  bool HeaderDone() const { return parser_ && parser_->is_header_done(); }
  bool MessageDone() const { return parser_ && parser_->is_done(); }
  Parser::value_type Release() {
    auto msg = parser_->release();
    parser_.reset();
    return msg;
  }
  void Reset() { parser_.reset(); }

  bool Buffered() const { return buffer_.size() > 0; }

  // Room for the next read: more for a body than for a header. Empty when
  // the buffer is full.
  net::mutable_buffer Prepare() {
    size_t room = buffer_.max_size() - buffer_.size();
    size_t chunk = HeaderDone() ? kBodyReadChunk : kReadChunk;
    if (room == 0) return {};
    return buffer_.prepare(std::min(room, chunk));
  }
  void Commit(size_t n) { buffer_.commit(n); }
  size_t Capacity() const { return buffer_.capacity(); }

  // Between requests: an empty buffer gives its memory back.
  void Idle() {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }
  void Discard() { buffer_.clear(); }

 private:
  // How much is read at once: a header is small, a body may not be.
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kBodyReadChunk = 16384;

  Step Fail(bhttp::status status) {
    failure_ = status;
    return Step::kFailed;
  }

  const size_t header_limit_;
  const size_t body_limit_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool header_checked_ = false;
  bhttp::status failure_ = bhttp::status::unknown;
};

// The codings of a request's Transfer-Encoding, checked as HTTP/1.1 asks of
// a server: a body framed by anything but "chunked" last cannot be
// delimited (400), other codings are not supported (501), and a length
// beside it is a smuggling attempt (400).
bhttp::status CheckFraming(const RequestReader::Parser::value_type& msg);

// Whether `path` is one of `patterns` (a pattern ending in "/" takes every
// path below it).
bool PathMatches(std::string_view path, const std::vector<std::string>& patterns);

// Whether a Host value can name a host (and port).
bool ValidHost(std::string_view host);

// The Request a handler sees, from a complete header; the body is added
// when it has been read. A status other than ok refuses the request.
bhttp::status RequestFromHeader(const RequestReader::Parser::value_type& msg, Request& req);

}  // namespace sso::platform::http::internal
