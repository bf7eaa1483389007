#include "platform/http/session.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/core/ascii.h"
#include "platform/core/log.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/http/server_internal.h"
#include "platform/tls/peer_names.h"

namespace sso::platform::http::internal {

ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      base_context(Context::Background()),
      input_budget(options.max_unfinished_input_bytes),
      loops(options.event_loops ? options.event_loops : DefaultEventLoops(),
            {.threads = options.blocking_threads, .queue = options.blocking_queue}) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_context = ctx;
  cancel_all = cancel;
  for (size_t i = 0; i < loops.Size(); ++i) {
    // Cancelled with base_context; their own cancel is never called.
    loop_contexts.push_back(Context::WithCancel(base_context).first);
  }
  loop_load.resize(loops.Size());
  if (options.tls) {
    // The asio context takes ownership of one reference.
    SSL_CTX_up_ref(options.tls.get());
    ssl = std::make_unique<boost::asio::ssl::context>(options.tls.get());
  }
}

std::vector<std::shared_ptr<SessionBase>> ServerCore::Sessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// After a response that ends the connection, unread input is drained for at
// most this long so that closing does not reset the connection and destroy
// the response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

// A handler that holds its event loop longer than this is logged: every
// other connection of the loop waited for it.
constexpr auto kHeldTooLong = std::chrono::milliseconds(10);

// A response on the wire: its head as one buffer, its body as another.
struct Outgoing {
  std::string head;
  std::string body;
  // The bytes still to write, after the first `sent`.
  std::array<net::const_buffer, 2> Rest(size_t sent) const {
    net::const_buffer h = net::buffer(head), b = net::buffer(body);
    return {h + sent, b + (sent > head.size() ? sent - head.size() : 0)};
  }
  size_t Size() const { return head.size() + body.size(); }
};

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

// The plain responses the server sends itself before closing.
Outgoing PlainReply(bhttp::status status) {
  Outgoing out;
  const int code = static_cast<int>(status);
  out.body = std::to_string(code) + " " + std::string(StatusText(code));
  out.head = fmt::format("HTTP/1.1 {} {}\r\n", code, StatusText(code));
  AppendField(out.head, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out.head, "Content-Length", std::to_string(out.body.size()));
  AppendField(out.head, "Connection", "close");
  out.head += "\r\n";
  return out;
}

// No client takes a header field this long: a handler that built one is
// answered 500, so the fault shows.
constexpr size_t kMaxResponseField = 64 << 10;

// A finished response as it goes out, taking its body: the fields of
// ForEachResponseField (field values were sanitised when the handler
// stored them), then Date and Connection. Throws std::length_error for a
// field of kMaxResponseField.
Outgoing BuildResponse(ResponseWriter& w, unsigned version, bool close) {
  if (w.Status() == 0) w.WriteHeader(200);
  const int status = w.Status();
  Outgoing out;
  std::string_view reason = StatusText(status);
  out.head.reserve(256);
  out.head += fmt::format("HTTP/{}.{} {} ", version / 10, version % 10, status);
  if (reason.empty()) {
    out.head += fmt::format("status code {}", status);
  } else {
    out.head += reason;
  }
  out.head += "\r\n";
  ForEachResponseField(w, [&](std::string_view name, std::string_view value) {
    if (name.size() + value.size() >= kMaxResponseField) {
      throw std::length_error("header field " + std::string(name) + " too long");
    }
    AppendField(out.head, name, value);
  });
  if (!w.SentHeader().Has("Date")) AppendField(out.head, "Date", HTTPDate(std::time(nullptr)));
  // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes unless told.
  if (close) {
    AppendField(out.head, "Connection", "close");
  } else if (version < 11) {
    AppendField(out.head, "Connection", "keep-alive");
  }
  out.head += "\r\n";
  out.body = w.TakeBody();
  return out;
}

// --- The shared session ----------------------------------------------------

// One client connection. Its parts: reading (RequestReader), handling
// (RequestFromHeader, the handler), writing (BuildResponse) and closing
// (CloseGracefully, CloseNow), tied together by a small state machine run
// on the connection's loop thread. One timer holds whatever deadline the
// connection waits under. Every completion handler goes through Guard, so
// an exception ends this connection, never the loop thread. `Derived`
// (PlainSession, TlsSession) does the stream's part.
template <class Derived>
class Session : public SessionBase {
 public:
  Session(ServerCore& server, Loop& loop, std::string remote_addr)
      : server_(server),
        loop_(loop),
        timer_(loop.Asio()),
        reader_(server.options.max_header_bytes, server.options.max_body_bytes),
        remote_addr_(std::move(remote_addr)) {}

  ~Session() override {
    MarkClosing();
    server_.Unregister(this);
  }

  void Start() {
    Run([](Derived& s) {
      s.reader_.ChargeTo(s.server_.input_budget, s.CondemnedCallback());
      s.Open();
    });
  }

  // A connection still waiting for its first request is not idle: its
  // client connected to be served and may have sent the request already.
  // It is served, or cut at the shutdown's deadline.
  void CloseIfIdle() override {
    net::post(loop_.Asio(), Guard([](Derived& s) {
                if (s.state_ == State::kIdle && !s.first_request_) s.CloseNow();
              }));
  }

  void Abort() override {
    net::post(loop_.Asio(), Guard([](Derived& s) { s.CloseNow(); }));
  }

 protected:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing, kClosed };
  enum class Input { kData, kGone, kNothing };

  Derived& Self() { return static_cast<Derived&>(*this); }

  // `f(self, args...)`, with any exception ending the connection.
  template <class F, class... Args>
  void Run(F&& f, Args&&... args) {
    try {
      std::invoke(std::forward<F>(f), Self(), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown exception");
    }
  }

  template <class F>
  auto Guard(F f) {
    return [self = Self().shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      self->Run(f, std::forward<decltype(args)>(args)...);
    };
  }

  // What the budget calls, from any thread, when it condemns this
  // session's reader: the session acts on its own loop.
  std::function<void()> CondemnedCallback() {
    return [weak = Self().weak_from_this()] {
      if (auto s = weak.lock()) {
        Loop& loop = s->loop_;
        net::post(loop.Asio(), s->Guard([](Derived& x) { x.OnCondemned(); }));
      }
    };
  }

  // The budget chose this connection's unfinished request to refuse. Only a
  // connection parked waiting for input is woken here (the stream's
  // WakeCondemned); one writing "100 Continue" parses on after it, and
  // Parse refuses then.
  void OnCondemned() {
    if (state_ == State::kReading && reader_.OverBudget()) Self().WakeCondemned();
  }

  void NoteOverBudget() {
    const InputBudget& budget = server_.input_budget;
    Logf("http: input budget of {} bytes exceeded ({} held): refusing the request from {}, which holds {} bytes",
         budget.Limit(), budget.Held(), remote_addr_, reader_.Held());
    server_.input_budget_refusals.fetch_add(1, std::memory_order_relaxed);
    if (server_.options.on_input_budget_refusal) server_.options.on_input_budget_refusal();
  }

  void Fault(const char* what) {
    try {
      Logf("http: connection from {} failed: {}", remote_addr_, what);
      CloseNow();
    } catch (...) {
    }
  }

  // --- deadline ---

  // The timer is not cancelled when the deadline moves later or goes (a
  // cancellation queues a completion, which wakes another thread): it stays
  // armed, and when it fires early it is armed again for the deadline of
  // the moment.
  void SetDeadline(Deadline deadline) {
    deadline_ = deadline;
    if (deadline == kNoDeadline || (timer_armed_ && timer_.expiry() <= deadline)) return;
    timer_armed_ = true;
    // Replacing a later expiry cancels that wait; its handler sees the
    // generation changed and does nothing.
    timer_.expires_at(deadline);
    timer_.async_wait(Guard([gen = ++timer_gen_](Derived& s, beast::error_code ec) {
      if (gen != s.timer_gen_) return;
      s.timer_armed_ = false;
      if (ec || s.state_ == State::kClosed || s.deadline_ == kNoDeadline) return;
      if (Clock::now() >= s.deadline_) return s.CloseNow();
      s.SetDeadline(s.deadline_);
    }));
  }

  // --- waiting for input ---

  // Waits until the client has sent something (or gone) without holding a
  // read buffer meanwhile (the stream's AwaitInput).
  void WaitForInput() {
    if (waiting_) return;
    waiting_ = true;
    Self().AwaitInput();
  }

  // Whether the state machine needs to know what arrived: only a watch
  // does (a read finds out anyway).
  bool Watching() const { return state_ == State::kHandling || state_ == State::kWriting; }

  void OnInput(beast::error_code ec, Input input) {
    waiting_ = false;
    switch (state_) {
      case State::kIdle:
        if (ec) return CloseNow();
        return BeginRequest();
      case State::kReading:
        if (ec) return CloseNow();
        return ContinueRead();
      case State::kHandling:
      case State::kWriting:
        // Watching the client while its request is served. Input that is
        // there waits for the reply (no read-ahead); a client gone cancels
        // the request.
        if (input == Input::kNothing) return WaitForInput();
        if (input == Input::kGone) {
          peer_gone_ = true;
          if (cancel_request_) cancel_request_();
        }
        return;
      case State::kClosing:
        if (ec || input == Input::kGone) return CloseNow();
        return Self().Drain();
      default:
        return;
    }
  }

  // --- reading ---

  // Between requests. The connection holds no parser and (when nothing is
  // buffered) no buffer memory here, so idle connections stay small.
  void NextRequest() {
    // A new connection gets its first request served even while shutting
    // down: it was accepted, so its client was not refused.
    if (server_.ShuttingDown() && !first_request_) return CloseNow();
    state_ = State::kIdle;
    // A pipelined request already buffered is served before any read, but
    // behind what else is ready on the loop: one connection pipelining
    // without pause gets one request a turn, like every other.
    if (reader_.Buffered()) {
      // Not idle meanwhile: a request is there, and Shutdown must not
      // close the connection under it.
      state_ = State::kReading;
      return net::post(loop_.Asio(), Guard([](Derived& s) {
                         if (s.state_ == State::kReading) s.BeginRequest();
                       }));
    }
    // A new connection gets the read timeout for its first request; a
    // kept-alive one the idle timeout until the next request begins.
    Deadline now = Clock::now();
    if (first_request_) read_deadline_ = now + server_.options.read_timeout;
    SetDeadline(first_request_ ? read_deadline_ : now + server_.options.idle_timeout);
    reader_.Idle();
    if (first_request_ || waiting_) return WaitForInput();
    Self().AwaitNextRequest();
  }

  void BeginRequest() {
    state_ = State::kReading;
    if (!first_request_) read_deadline_ = Clock::now() + server_.options.read_timeout;
    // Not needed while reading; the deadline is set when a read waits.
    deadline_ = kNoDeadline;
    reader_.Begin();
    ContinueRead();
  }

  // Parses, reads when the parser needs more, and waits when nothing is
  // there; ends in OnRequest, an error reply, or a close.
  void ContinueRead() {
    for (;;) {
      switch (reader_.Parse()) {
        case RequestReader::Step::kHeader:
          if (!OnHeader()) return;
          continue;
        case RequestReader::Step::kMessage:
          return OnRequest();
        case RequestReader::Step::kFailed:
          if (reader_.OverBudget()) NoteOverBudget();
          return RefuseRequest(reader_.Failure());
        case RequestReader::Step::kNeedMore:
          break;
      }
      net::mutable_buffer room = reader_.Prepare();
      server_.NoteInputBuffer(reader_.Capacity());
      if (room.size() == 0) {
        return RefuseRequest(reader_.HeaderDone() ? bhttp::status::payload_too_large
                                                  : bhttp::status::request_header_fields_too_large);
      }
      // The stream reads now, or waits and resumes in OnRead or OnInput.
      if (!Self().Read(room)) return;
    }
  }

  // The end of a read that had to wait.
  void OnRead(beast::error_code ec, size_t n) {
    // Cancelled by WakeCondemned: Parse refuses.
    if (ec && reader_.OverBudget()) return ContinueRead();
    if (ec) return OnReadError(ec);
    reader_.Commit(n);
    ContinueRead();
  }

  // A client that stopped mid-request (or never started) gets no reply.
  void OnReadError(beast::error_code) {
    reader_.Reset();
    CloseNow();
  }

  // Checks a complete header; false when the request was refused.
  bool OnHeader() {
    const auto& msg = reader_.Message();
    exchange_ = std::make_unique<Exchange>(msg.method() == bhttp::verb::head);
    if (auto status = RequestFromHeader(msg, exchange_->req); status != bhttp::status::ok) {
      RefuseRequest(status);
      return false;
    }
    const ServerOptions& o = server_.options;
    size_t body_limit = PathMatches(exchange_->req.path, o.bodiless_paths) ? 0 : o.max_body_bytes;
    if (!reader_.AllowBody(body_limit)) {
      RefuseRequest(reader_.Failure());
      return false;
    }
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    if (!reader_.MessageDone() && msg.version() >= 11 && ascii::EqualFold(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(Clock::now() + server_.options.write_timeout);
      net::async_write(Self().Stream(), net::buffer(kContinue.data(), kContinue.size()),
                       Guard([](Derived& s, beast::error_code ec, size_t) {
                         if (ec) return s.CloseNow();
                         s.ContinueRead();
                       }));
      return false;
    }
    return true;
  }

  // --- handling ---

  void OnRequest() {
    first_request_ = false;
    ++server_.loop_load[loop_.Index()].requests;
    auto msg = reader_.Release();
    Request& req = exchange_->req;
    req.body = msg.body().Take();
    req.remote_addr = remote_addr_;
    Self().Describe(req);
    req.loop = &loop_;
    auto [ctx, cancel] = Context::WithCancel(server_.loop_contexts[loop_.Index()]);
    req.context = ctx;
    cancel_request_ = std::move(cancel);
    state_ = State::kHandling;
    deadline_ = kNoDeadline;

    // The handler runs here, on the loop thread that read the request. The
    // response is written once it is finished: at once for a handler that
    // answers before returning, later for one that waits for a backend.
    ResponseWriter& w = exchange_->w;
    auto own = w.Defer();
    const Clock::time_point start = Clock::now();
    bool panicked = false;
    try {
      server_.handler(w, req);
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", remote_addr_, e.what());
      panicked = true;
    } catch (...) {
      Logf("http: panic serving {}: unknown exception", remote_addr_);
      panicked = true;
    }
    NoteHeld(req.path, Clock::now() - start);
    w.AfterResponse([self = Self().shared_from_this()] { self->OnHandled(); });
    // A handler that threw abandons its response: the connection closes.
    if (!panicked) own.Finish();
    // A handler that waits for a backend has its connection watched
    // meanwhile, unless a further request is already buffered (that one
    // waits for this reply). The read buffer goes back: a request held by
    // a slow backend keeps no input memory.
    if (state_ == State::kHandling && !reader_.Buffered()) {
      reader_.Idle();
      WaitForInput();
    }
  }

  // The cheap detector for handlers that block their loop: one that held
  // it longer than kHeldTooLong is logged, with its route.
  static void NoteHeld(const std::string& path, Clock::duration held) {
    if (held <= kHeldTooLong) return;
    constexpr size_t kMaxLoggedPath = 128;
    Logf("http: handler for {} held its event loop for {} ms", std::string_view(path).substr(0, kMaxLoggedPath),
         std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
  }

  void OnHandled() {
    // The exchange (request and response) ends here, whatever happens next.
    std::unique_ptr<Exchange> exchange = std::move(exchange_);
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
    // After Close no response goes out, even from a handler that finished
    // just as its context was cancelled; the sessions are being closed (or
    // destroyed with the loops).
    if (server_.Closed() || state_ == State::kClosed) return;
    if (exchange->w.Abandoned()) return CloseNow();
    // A client that only half-closed still reads the reply; after a reset
    // the write simply fails. An HTTP/1.0 client that asked to keep the
    // connection is told it is kept.
    close_after_ = peer_gone_ || !keep_alive_ || AsksToClose(exchange->w.SentHeader()) || server_.ShuttingDown();
    Outgoing out;
    try {
      out = BuildResponse(exchange->w, version_, close_after_);
    } catch (const std::length_error& e) {
      Logf("http: response to {} could not be written: {}", remote_addr_, e.what());
      close_after_ = true;
      out = PlainReply(bhttp::status::internal_server_error);
    }
    Write(std::move(out));
  }

  void RefuseRequest(bhttp::status status) {
    reader_.Reset();
    exchange_.reset();
    if (status == bhttp::status::unknown) return CloseNow();
    close_after_ = true;
    Write(PlainReply(status));
  }

  // --- writing ---

  void Write(Outgoing out) {
    state_ = State::kWriting;
    out_ = std::move(out);
    Self().Send();
  }

  // The part of the response that could not be written at once.
  void WriteRest(size_t sent) {
    SetDeadline(Clock::now() + server_.options.write_timeout);
    net::async_write(Self().Stream(), out_.Rest(sent),
                     Guard([](Derived& s, beast::error_code ec, size_t) { s.OnWritten(ec); }));
  }

  void OnWritten(beast::error_code ec) {
    out_ = {};
    if (ec || state_ == State::kClosed) return CloseNow();
    if (close_after_) return CloseGracefully();
    NextRequest();
  }

  // --- closing ---

  // After a response that ends the connection, the client's further input
  // is read and dropped until it closes, for at most kLingerTime, so that
  // closing does not reset the connection and destroy the response before
  // the client has read it.
  void CloseGracefully() {
    state_ = State::kClosing;
    MarkClosing();
    reader_.Discard();
    reader_.Idle();
    SetDeadline(Clock::now() + kLingerTime);
    Self().Shutdown();
  }

  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    MarkClosing();
    timer_.cancel();
    if (cancel_request_) cancel_request_();
    beast::error_code ignored;
    Self().Socket().close(ignored);
  }

  void MarkClosing() {
    if (marked_closing_) return;
    marked_closing_ = true;
    server_.Closing();
  }

  ServerCore& server_;
  Loop& loop_;  // the event loop the connection was given
  net::steady_timer timer_;
  RequestReader reader_;
  // A request and its response, from the request's header until the
  // response is finished.
  struct Exchange {
    explicit Exchange(bool head) : w(head) {}
    Request req;
    ResponseWriter w;
  };
  std::unique_ptr<Exchange> exchange_;
  Outgoing out_;
  std::string remote_addr_;
  std::function<void()> cancel_request_;
  Deadline deadline_ = kNoDeadline;
  Deadline read_deadline_{};
  uint64_t timer_gen_ = 0;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  bool waiting_ = false;  // WaitForInput's operation is pending
  bool timer_armed_ = false;
  bool first_request_ = true;
  bool peer_gone_ = false;  // the client went away while its request was handled
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool marked_closing_ = false;
};

// --- Plain connections -----------------------------------------------------

// A plain socket is read and written straight from the loop thread while
// it has input or room (non-blocking); only what would block waits.
class PlainSession final : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(ServerCore& server, Loop& loop, tcp::socket socket, std::string remote_addr)
      : Session(server, loop, std::move(remote_addr)), socket_(std::move(socket)) {}

 private:
  friend class Session<PlainSession>;

  tcp::socket& Socket() { return socket_; }
  tcp::socket& Stream() { return socket_; }

  void Open() {
    // Lets reads and writes go straight to the socket without waiting;
    // the asynchronous operations do not depend on this.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    NextRequest();
  }

  // A bufferless wait for readability.
  void AwaitInput() {
    socket_.async_wait(tcp::socket::wait_read, Guard([](PlainSession& s, beast::error_code ec) {
                         s.OnInput(ec, ec ? Input::kGone : s.Watching() ? s.PeekInput() : Input::kData);
                       }));
  }

  // Between requests on a kept-alive connection. While the loop serves
  // other connections too, the next request is read after the turn of
  // the loop the others ready with it get: by then a busy client has
  // usually sent it, and it is read without waiting (no epoll_ctl
  // re-arming a wait, no wake-up). Only when nothing is there does the
  // connection wait, holding no buffer. On a loop serving this connection
  // alone, the read would find nothing: it waits at once.
  void AwaitNextRequest() {
    const uint64_t served = server_.loop_load[loop_.Index()].requests;
    const bool busy = served - std::exchange(loop_mark_, served) > 1;
    if (!busy) return WaitForInput();
    net::post(loop_.Asio(), Guard([](PlainSession& s) {
                if (s.state_ != State::kIdle || s.waiting_) return;
                beast::error_code ec;
                size_t n = s.socket_.read_some(s.reader_.Prepare(), ec);
                if (ec == net::error::would_block) {
                  s.reader_.Idle();
                  return s.WaitForInput();
                }
                if (ec) return s.CloseNow();
                s.read_this_turn_ = n;
                s.reader_.Commit(n);
                s.BeginRequest();
              }));
  }

  // What a readable socket holds, without taking it.
  Input PeekInput() {
    char b;
    ssize_t n = ::recv(socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Input::kData;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Input::kNothing;
    return Input::kGone;
  }

  bool Read(net::mutable_buffer room) {
    // A client that sends without pause (a header of a megabyte, a large
    // body) reads kReadPerTurn a turn, as a pipelining one gets one
    // request: then the loop serves the others before this one reads on.
    if (read_this_turn_ >= kReadPerTurn) {
      read_this_turn_ = 0;
      SetDeadline(read_deadline_);
      net::post(loop_.Asio(), Guard([](PlainSession& s) {
                  if (s.state_ == State::kReading) s.ContinueRead();
                }));
      return false;
    }
    beast::error_code ec;
    size_t n = socket_.read_some(net::buffer(room, kReadPerTurn - read_this_turn_), ec);
    read_this_turn_ += n;
    if (ec == net::error::would_block) {
      read_this_turn_ = 0;
      SetDeadline(read_deadline_);
      WaitForInput();
      return false;
    }
    if (ec) {
      OnReadError(ec);
      return false;
    }
    reader_.Commit(n);
    return true;
  }

  // Parks in a bufferless wait, so the refusal can go out at once.
  void WakeCondemned() {
    if (waiting_) ContinueRead();
  }

  // Most responses fit in the socket's buffer: written here in one
  // system call, with no completion to queue; only the rest of a larger
  // one waits.
  void Send() {
    beast::error_code ec;
    size_t sent = socket_.write_some(out_.Rest(0), ec);
    if (ec == net::error::would_block) sent = 0, ec = {};
    if (ec || sent == out_.Size()) return OnWritten(ec);
    WriteRest(sent);
  }

  void Shutdown() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!waiting_) Drain();  // otherwise OnInput continues the drain
  }

  // A few reads a turn, so that a client that keeps sending does not hold
  // the loop past the deadline. A client still sending after kMaxDrained
  // is not reading its answer either: it is cut off, not served for the
  // whole linger time.
  void Drain() {
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
      beast::error_code ec;
      const size_t n = socket_.read_some(net::buffer(sink), ec);
      if (ec == net::error::would_block) break;
      if (ec) return CloseNow();
      drained_ += n;
      if (drained_ > kMaxDrained) return CloseNow();
    }
    WaitForInput();
  }

  static void Describe(Request& req) { req.scheme = "http"; }

  // Bytes a connection may read before the loop turns to others.
  static constexpr size_t kReadPerTurn = 16 << 10;
  // Input dropped after a response that ends the connection, at most.
  static constexpr size_t kMaxDrained = 256 << 10;

  tcp::socket socket_;
  size_t drained_ = 0;
  // Since this connection last waited or let the others go first; a count
  // carried into a later turn only makes it yield sooner.
  size_t read_this_turn_ = 0;
  uint64_t loop_mark_ = 0;  // the loop's request count at the last AwaitNextRequest
};

// --- TLS connections -------------------------------------------------------

// TLS is spoken once the client's first byte arrives: until then the
// connection waits on its bare socket and holds no TLS state. TLS may hold
// decrypted bytes the socket no longer shows, so waiting for input reads a
// single byte instead of watching the socket.
class TlsSession final : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(ServerCore& server, Loop& loop, tcp::socket socket, std::string remote_addr)
      : Session(server, loop, std::move(remote_addr)), socket_(std::move(socket)) {}

 private:
  friend class Session<TlsSession>;
  using TlsStream = net::ssl::stream<tcp::socket&>;

  tcp::socket& Socket() { return socket_; }
  TlsStream& Stream() { return *tls_; }

  void Open() {
    state_ = State::kHandshake;
    SetDeadline(Clock::now() + server_.options.read_timeout);
    socket_.async_wait(tcp::socket::wait_read, Guard([](TlsSession& s, beast::error_code ec) {
                         if (ec || s.state_ == State::kClosed) return s.CloseNow();
                         s.tls_.emplace(s.socket_, *s.server_.ssl);
                         s.tls_->async_handshake(
                             net::ssl::stream_base::server, s.Guard([](TlsSession& s, beast::error_code ec) {
                               if (ec) return s.CloseNow();
                               // Names only from the verified chain
                               // (or the ticket of a resumed session).
                               s.peer_.peer_common_names = tls::PeerCommonNames(s.tls_->native_handle());
                               s.NextRequest();
                             }));
                       }));
  }

  void AwaitInput() {
    tls_->async_read_some(net::buffer(&peek_byte_, 1), Guard([](TlsSession& s, beast::error_code ec, size_t n) {
                            if (!ec && n == 1) {
                              auto b = s.reader_.Prepare();
                              if (b.size() == 0) {
                                ec = net::error::no_buffer_space;
                              } else {
                                std::memcpy(b.data(), &s.peek_byte_, 1);
                                s.reader_.Commit(1);
                              }
                            }
                            s.OnInput(ec, ec ? Input::kGone : Input::kData);
                          }));
  }

  bool Read(net::mutable_buffer room) {
    SetDeadline(read_deadline_);
    reading_ = true;
    tls_->async_read_some(room, Guard([](TlsSession& s, beast::error_code ec, size_t n) {
                            s.reading_ = false;
                            s.OnRead(ec, n);
                          }));
    return false;
  }

  // A pending read targets the reader's buffer, which must not be freed
  // under it: it is cancelled, and its completion refuses.
  void WakeCondemned() {
    if (!reading_) return;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void Send() { WriteRest(0); }

  // TLS may hold the next request decrypted already: the one-byte read
  // finds it.
  void AwaitNextRequest() { WaitForInput(); }

  void Shutdown() {
    if (!waiting_) {
      tls_->async_shutdown(Guard([](TlsSession& s, beast::error_code) { s.CloseNow(); }));
      return;
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void Drain() { WaitForInput(); }

  void Describe(Request& req) const {
    req.scheme = "https";
    req.tls = peer_;
  }

  tcp::socket socket_;
  std::optional<TlsStream> tls_;  // from the first byte on
  TLSState peer_;
  char peek_byte_ = 0;
  bool reading_ = false;  // a read into the reader's buffer is pending
};

template <class S>
void Begin(ServerCore& core, Loop& loop, tcp::socket socket, std::string remote) {
  auto s = std::make_shared<S>(core, loop, std::move(socket), std::move(remote));
  core.Register(s.get(), s);
  net::post(loop.Asio(), [s] { s->Start(); });
}

}  // namespace

void StartSession(ServerCore& core, Loop& loop, tcp::socket socket, std::string remote) {
  if (core.ssl) {
    Begin<TlsSession>(core, loop, std::move(socket), std::move(remote));
  } else {
    Begin<PlainSession>(core, loop, std::move(socket), std::move(remote));
  }
}

}  // namespace sso::platform::http::internal
