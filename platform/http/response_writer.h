// The response side of a handler, and the one account of a response's
// state that the server and the test recorder share.
//
// Header() stays mutable until the status is written; the first WriteHeader
// wins (a status outside 100-999 is logged and ignored), and a Write before
// any WriteHeader implies 200. The header the client sees is the one at the
// moment the status was written. A body is kept only where the status
// allows one (not for 1xx, 204 or 304) and the request was not HEAD; the
// bytes a handler wrote are counted either way.
//
// Asynchronous handlers. A handler that waits for a backend takes a Pending
// (Defer) before it returns and keeps it with its continuation; the
// response is finished when every Pending taken has finished. Then the
// functions given to AfterResponse run, in the order given, and the server
// writes the response. A middleware layer that acts after its inner
// handler (metrics, tracing, an in-flight count) does so in AfterResponse,
// which runs at once when the response is already finished, so synchronous
// and asynchronous handlers look the same to it. A Pending destroyed
// without Finish abandons the response (an exception unwound it, or the
// work it waited for was dropped): the AfterResponse functions still run,
// and the server closes the connection without a reply, as after a panic.
//
// The request and the writer stay valid until the response is finished.
// Not thread-safe: a handler and its continuations run on the request's
// event loop (platform/core/event_loop.h), one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header.h"

namespace sso::platform::http {

class ResponseWriter {
 public:
  // `head`: the response to a HEAD request, which carries no body.
  explicit ResponseWriter(bool head = false) : head_(head) {}
  // Movable only while no Pending is outstanding (a test's recorder, say).
  ResponseWriter(ResponseWriter&&) = default;
  ResponseWriter& operator=(ResponseWriter&&) = default;
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  http::Header& Header() { return header_; }
  void WriteHeader(int status);
  void Write(std::string_view bytes);

  // 0 until a status is written.
  int Status() const { return status_; }
  // Every byte the handler wrote, also those not kept as the body.
  size_t BytesWritten() const { return bytes_written_; }
  bool WroteHeader() const { return status_ != 0; }
  // The header as sent: the snapshot taken at WriteHeader, or the live
  // header while no status is written.
  const http::Header& SentHeader() const { return status_ != 0 ? sent_header_ : header_; }
  // The body as sent.
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  bool Head() const { return head_; }
  // Whether `status` may carry a body.
  static bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

  // Keeps the response open past the handler's return; see above.
  class [[nodiscard]] Pending {
   public:
    Pending(Pending&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (w_ != nullptr) w_->Release(true);
    }
    // The handler's part is done; the last Finish finishes the response.
    void Finish() {
      if (ResponseWriter* w = std::exchange(w_, nullptr)) w->Release(false);
    }

   private:
    friend class ResponseWriter;
    explicit Pending(ResponseWriter* w) : w_(w) {}
    ResponseWriter* w_;
  };
  Pending Defer() {
    ++pending_;
    return Pending(this);
  }
  void AfterResponse(std::move_only_function<void()> f);
  // No Pending is outstanding (and so, for the server, the handler chain
  // has returned).
  bool Finished() const { return pending_ == 0; }
  bool Abandoned() const { return abandoned_; }

 private:
  void Release(bool abandoned);

  bool head_;
  http::Header header_;
  http::Header sent_header_;
  int status_ = 0;
  size_t bytes_written_ = 0;
  std::string body_;
  size_t pending_ = 0;
  bool abandoned_ = false;
  std::vector<std::move_only_function<void()>> after_;
};

}  // namespace sso::platform::http
