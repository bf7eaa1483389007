// The socket-free half of the HTTP server: reading requests off a
// connection's bytes and framing them, as the server does for every
// connection, and as the http_server fuzz target does without one. Beast
// appears here, so only platform/http's own sources and the fuzz target
// include it. Not thread-safe: one reader per connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include "platform/http/input_budget.h"
#include "platform/http/request.h"
#include "platform/http/server_internal.h"

namespace sso::platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// A growing run of bytes: a connection's read buffer, and the body of the
// request it reads. Contiguous, since the parser takes a header only
// whole. It grows by what a read asks room for, or by a quarter of what it
// holds when that is more (so that a header arriving in small reads is
// copied a few times over, not once per read), and never past its limit.
// A large buffer (tens of kilobytes and more: a large body, or a header of
// a size honest clients do not send) is a mapping of its own: it grows by
// remapping its pages instead of copying them, and what it gave back is
// returned to the system at once, rather than kept by the allocator in
// pieces that a thousand slow clients would each have left behind.
class InputBuffer {
 public:
  explicit InputBuffer(size_t limit = SIZE_MAX) : limit_(limit) {}
  ~InputBuffer() { Free(); }
  InputBuffer(InputBuffer&& other) noexcept { *this = std::move(other); }
  InputBuffer& operator=(InputBuffer&& other) noexcept;

  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return capacity_; }
  // What fits after the buffered bytes without moving or growing.
  size_t Room() const { return capacity_ - end_; }
  size_t Limit() const { return limit_; }
  net::const_buffer Data() const { return {storage_ + begin_, Size()}; }
  std::string_view View() const { return {storage_ + begin_, Size()}; }

  // Room for the next `n` bytes, fewer when the limit is near; empty when
  // the buffer is full. Throws what allocation throws.
  net::mutable_buffer Prepare(size_t n);
  void Commit(size_t n) { end_ += std::min(n, capacity_ - end_); }
  // Grows to hold `capacity` bytes in all, if it holds less.
  void Reserve(size_t capacity) {
    if (capacity > capacity_) Resize(std::min(capacity, limit_));
  }
  void Append(const void* data, size_t n) {
    auto room = Prepare(n);
    std::memcpy(room.data(), data, room.size());
    Commit(room.size());
  }
  void Consume(size_t n) {
    begin_ += std::min(n, Size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Clear() { begin_ = end_ = 0; }
  // Gives the memory back when nothing is buffered.
  void FreeIfEmpty() {
    if (Size() == 0) Free();
  }
  // The bytes as a string of their own size, and the memory back.
  std::string Take() {
    std::string out(View());
    Free();
    return out;
  }

 private:
  // From this capacity on, the buffer is a mapping of its own.
  static constexpr size_t kMapFrom = 32 << 10;

  // Moves the buffered bytes to the front and makes the capacity
  // `capacity`. Throws std::bad_alloc.
  void Resize(size_t capacity);
  void Free();

  size_t limit_ = SIZE_MAX;
  char* storage_ = nullptr;  // new[] below kMapFrom, else mmap
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A request body read into an InputBuffer, which grows by what arrives.
// Beast's string_body reserves the whole declared Content-Length at the
// first byte of the body, so a client could make a connection hold the
// body limit by sending one byte.
struct RequestBody {
  using value_type = InputBuffer;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.Append(b.data(), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Reads requests off one connection's bytes, one at a time: what is buffered
// is parsed first, and more is read only when the parser needs it. The
// buffer never holds more than the header limit plus the body limit, and
// between requests, once empty, it holds no memory.
//
// With a budget (ChargeTo), what the reader holds for an unfinished request
// is charged to it as it changes: the read buffer's memory, the parsed
// header and the body read so far. A complete request (Release) is no
// longer charged, nor is a reader between requests once its buffer is
// empty. A reader the budget condemns fails its request with 431 (in the
// header) or 413 (in the body), and OverBudget() says why.
class RequestReader {
  static constexpr size_t kShortestChunkedEnd = 5;

 public:
  using Parser = bhttp::request_parser<RequestBody>;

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
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Charges what this reader holds to `budget`, which must outlive it; see
  // InputBudget::Holder for `condemned`. Once, before the first read.
  void ChargeTo(InputBudget& budget, std::function<void()> condemned) {
    holder_.emplace(budget, std::move(condemned));
    Account();
  }

  // Starts the next request.
  void Begin() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(header_limit_));
    parser_->body_limit(body_limit_);
    header_checked_ = false;
    header_cost_ = 0;
    allowed_body_ = body_limit_;
    failure_ = {};
  }

  // Feeds what is buffered to the parser. Never throws: Beast refuses a
  // field of 64 KiB or more by throwing (its offsets are 16 bits), which
  // is a header too large here.
  Step Parse() {
    Step step = ParseBuffered();
    Account();
    return step;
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
    allowed_body_ = limit;
    return true;
  }

  // The status to answer after kFailed; unknown: close without answering.
  bhttp::status Failure() const { return failure_; }
  // Whether the request failed, or is to fail, because the budget
  // condemned this reader.
  bool OverBudget() const { return holder_ && holder_->Condemned(); }

  const Parser::value_type& Message() const { return parser_->get(); }
  bool HeaderDone() const { return parser_ && parser_->is_header_done(); }
  bool MessageDone() const { return parser_ && parser_->is_done(); }
  Parser::value_type Release() {
    auto msg = parser_->release();
    parser_.reset();
    Account();
    return msg;
  }
  void Reset() {
    parser_.reset();
    Account();
  }

  bool Buffered() const { return buffer_.Size() > 0; }

  // Room for the next read: more for a body than for a header, and all the
  // buffer has free (a large header then takes a few reads, not one per
  // 4 KiB). Empty when the buffer is full.
  net::mutable_buffer Prepare() {
    auto room = buffer_.Prepare(std::max(HeaderDone() ? kBodyReadChunk : kReadChunk, buffer_.Room()));
    Account();
    return room;
  }
  void Commit(size_t n) { buffer_.Commit(n); }
  size_t Capacity() const { return buffer_.Capacity(); }

  // What this reader holds for an unfinished request, as charged to its
  // budget.
  size_t Held() const;

  // Between requests: an empty buffer gives its memory back.
  void Idle() {
    buffer_.FreeIfEmpty();
    Account();
  }
  void Discard() {
    buffer_.Clear();
    Account();
  }

 private:
  // How much is read at once: a header is small, a body may not be.
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kBodyReadChunk = 16384;

  Step ParseBuffered();
  // Room in the body for what is buffered, grown as InputBuffer grows.
  void ReserveBody();
  void Account() {
    if (holder_) holder_->Hold(Held());
  }

  Step Fail(bhttp::status status) {
    failure_ = status;
    return Step::kFailed;
  }

  const size_t header_limit_;
  const size_t body_limit_;
  InputBuffer buffer_;
  std::optional<Parser> parser_;
  bool header_checked_ = false;
  size_t header_cost_ = 0;  // the parsed header's memory, estimated
  size_t allowed_body_ = 0;
  bhttp::status failure_ = bhttp::status::unknown;
  std::optional<InputBudget::Holder> holder_;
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
