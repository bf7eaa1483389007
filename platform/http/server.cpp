#include "platform/http/server.h"

#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/core/ascii.h"
#include "platform/core/log.h"
#include "platform/http/event_loops.h"
#include "platform/http/request_reader.h"
#include "platform/http/server_internal.h"
#include "platform/tls/peer_names.h"

namespace sso::platform::http {

namespace {
constinit const ErrorRep kServerClosedRep("http: Server closed");
}  // namespace

constinit const platform::Error ErrServerClosed(kServerClosedRep);

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using BeastResponse = bhttp::response<bhttp::string_body>;

// A response being written, with the serializer that remembers how far.
struct Outgoing {
  explicit Outgoing(BeastResponse&& r) : res(std::move(r)) {}
  BeastResponse res;
  bhttp::response_serializer<bhttp::string_body> sr{res};
};

// After a response that ends the connection, unread input is drained for at
// most this long so that closing does not reset the connection and destroy
// the response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

// A handler that holds its event loop longer than this is logged: every
// other connection of the loop waited for it.
constexpr auto kHeldTooLong = std::chrono::milliseconds(10);

// The longest pause of the accept loop after a temporary failure (out of
// descriptors, say); the pause doubles from 5 ms up to this.
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

TLSState PeerState(SSL* ssl) {
  TLSState state;
  state.peer_common_names = tls::PeerCommonNames(ssl);
  return state;
}

// The plain responses the server sends itself before closing.
std::unique_ptr<BeastResponse> PlainReply(bhttp::status status) {
  auto res = std::make_unique<BeastResponse>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  res->content_length(res->body().size());
  res->keep_alive(false);
  return res;
}

// The Beast form of a finished response, taking its body. Throws what
// Beast throws for a field it cannot hold (a value of 64 KiB or more).
std::unique_ptr<BeastResponse> BuildResponse(ResponseWriter& w, unsigned version) {
  if (w.Status() == 0) w.WriteHeader(200);
  const int status = w.Status();
  const bool head = w.Head();
  const size_t bytes_written = w.BytesWritten();
  auto res = std::make_unique<BeastResponse>();
  res->version(version);
  res->result(static_cast<unsigned>(status));
  if (bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))) == "<unknown-status>") {
    res->reason("status code " + std::to_string(status));
  }
  const bool allowed = ResponseWriter::BodyAllowed(status);
  bool handler_length = false;
  const http::Header& sent = w.SentHeader();
  for (const auto& [name, value] : sent.Fields()) {
    if (!internal::ValidFieldName(name)) continue;
    if (ascii::EqualFold(name, "Transfer-Encoding")) continue;
    if (ascii::EqualFold(name, "Content-Length")) {
      // A HEAD reply may announce the length a GET would have.
      if (head && bytes_written == 0 && allowed) {
        res->insert(name, internal::SanitizeFieldValue(value));
        handler_length = true;
      }
      continue;
    }
    res->insert(name, internal::SanitizeFieldValue(value));
  }
  if (!sent.Has("Date")) res->set(bhttp::field::date, internal::HTTPDate(std::time(nullptr)));
  if (allowed && !sent.Has("Content-Type") && !w.Body().empty()) {
    res->set(bhttp::field::content_type, internal::DetectContentType(w.Body()));
  }
  if (allowed && !handler_length && (!head || bytes_written > 0)) {
    res->content_length(head ? bytes_written : w.Body().size());
  }
  res->body() = w.TakeBody();
  return res;
}

}  // namespace

namespace internal {

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Both post to the session's strand and may be called from any thread.
  virtual void CloseIfIdle() = 0;
  virtual void Abort() = 0;
};

// Everything a session shares with its server.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o);
  ~ServerCore();

  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
    ++open_sessions;
  }
  // Called once per session when it starts closing: Shutdown waits for this.
  void Closing() {
    std::lock_guard lock(mu);
    --open_sessions;
    cv.notify_all();
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  // Remembers the largest input buffer, for tests; a relaxed load per read.
  void NoteInputBuffer(size_t capacity) {
    size_t largest = largest_input_buffer.load(std::memory_order_relaxed);
    while (capacity > largest &&
           !largest_input_buffer.compare_exchange_weak(largest, capacity, std::memory_order_relaxed)) {
    }
  }
  // Read on every request, so without the lock; written under it.
  bool ShuttingDown() const { return shutting_down.load(std::memory_order_acquire); }
  bool Closed() const { return closed.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<SessionBase>> Sessions() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StartSession(tcp::socket socket);
  // Closes the listener. With `take_backlog`, the connections the kernel
  // has already completed are accepted first (their clients may have sent a
  // request), and listener_closed is set once that is done.
  void StopAccepting(bool take_backlog = false);

  const Handler handler;
  const ServerOptions options;
  Context base_context;
  std::function<void()> cancel_all;
  // One child of base_context per event loop, the parent of that loop's
  // requests' contexts: a request registers with its parent and leaves it
  // when it ends, so that a parent shared by all loops would be a lock the
  // loop threads contend for on every request.
  std::vector<Context> loop_contexts;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool listening = false;      // GUARDED_BY(mu)
  std::atomic<bool> shutting_down = false;  // written under mu
  std::atomic<bool> closed = false;         // written under mu; after Close
  platform::Error serve_error;           // GUARDED_BY(mu)
  std::string addr;            // GUARDED_BY(mu)
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // GUARDED_BY(mu)
  size_t open_sessions = 0;                                              // GUARDED_BY(mu)
  bool listener_closed = false;                                          // GUARDED_BY(mu)
  std::atomic<size_t> largest_input_buffer = 0;

  std::unique_ptr<net::ssl::context> ssl;
  // The event loops and the blocking pool. Declared after everything
  // sessions touch: destroying the loops destroys the sessions still
  // queued in them.
  EventLoops loops;
  tcp::acceptor acceptor;
  net::steady_timer accept_retry;
  Clock::duration accept_backoff{};
};

}  // namespace internal

struct Server::Impl : internal::ServerCore {
  using ServerCore::ServerCore;
};

namespace {

using internal::ServerCore;
using internal::SessionBase;

using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

using internal::CheckFraming;
using internal::PathMatches;
using internal::RequestFromHeader;
using internal::RequestReader;

// Whether a response's own Connection field ends the connection.
bool AsksToClose(const BeastResponse& res) {
  for (auto token : bhttp::token_list(res[bhttp::field::connection])) {
    if (beast::iequals(token, "close")) return true;
  }
  return false;
}

// --- Writing ---------------------------------------------------------------

// Writes one response: on a plain connection straight from this thread
// when the socket takes it whole, else asynchronously.
class ResponseSender {
 public:
  void Set(std::unique_ptr<BeastResponse> res) { out_ = std::make_unique<Outgoing>(std::move(*res)); }

  // True when the write finished (or failed: `ec`) without waiting.
  bool WriteNow(tcp::socket& socket, beast::error_code& ec) {
    bhttp::write(socket, out_->sr, ec);
    return ec != net::error::would_block;
  }

  template <class Stream, class Done>
  void WriteAsync(Stream& stream, Done&& done) {
    bhttp::async_write(stream, out_->sr, std::forward<Done>(done));
  }

  void Reset() { out_.reset(); }

 private:
  std::unique_ptr<Outgoing> out_;
};

// --- The connection --------------------------------------------------------

// One client connection. Its parts: reading (RequestReader), handling
// (RequestFromHeader, CallHandler), writing (ResponseSender) and closing
// (CloseGracefully, CloseNow), tied together by a small state machine on
// the connection's strand. One timer holds whatever deadline the
// connection waits under. Every completion handler goes through Guard, so
// an exception ends this connection, never the loop thread.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(ServerCore& server, Stream stream, std::string remote_addr)
      : server_(server),
        stream_(std::move(stream)),
        loop_index_([&] {
          auto& loop = net::query(stream_.get_executor(), net::execution::context);
          size_t i = 0;
          while (i + 1 < server.loops.Size() && &server.loops.At(i).Asio() != &loop) ++i;
          return i;
        }()),
        timer_(stream_.get_executor()),
        reader_(server.options.max_header_bytes, server.options.max_body_bytes),
        remote_addr_(std::move(remote_addr)) {}

  ~Session() override {
    MarkClosing();
    server_.Unregister(this);
  }

  Stream& GetStream() { return stream_; }

  void Start() {
    Run([](Session& s) { s.DoStart(); });
  }

  // A connection still waiting for its first request is not idle: its
  // client connected to be served and may have sent the request already.
  // It is served, or cut at the shutdown's deadline.
  void CloseIfIdle() override {
    net::post(stream_.get_executor(), Guard([](Session& s) {
                if (s.state_ == State::kIdle && !s.first_request_) s.CloseNow();
              }));
  }

  void Abort() override {
    net::post(stream_.get_executor(), Guard([](Session& s) { s.CloseNow(); }));
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kClosing, kClosed };

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // `f(*this, args...)`, with any exception ending the connection.
  template <class F, class... Args>
  void Run(F&& f, Args&&... args) {
    try {
      std::invoke(std::forward<F>(f), *this, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown exception");
    }
  }

  template <class F>
  auto Guard(F f) {
    return [self = this->shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      self->Run(f, std::forward<decltype(args)>(args)...);
    };
  }

  void Fault(const char* what) {
    try {
      Logf("http: connection from {} failed: {}", remote_addr_, what);
      CloseNow();
    } catch (...) {
    }
  }

  void DoStart() {
    if constexpr (kTls) {
      state_ = State::kHandshake;
      SetDeadline(Clock::now() + server_.options.read_timeout);
      stream_.async_handshake(net::ssl::stream_base::server, Guard([](Session& s, beast::error_code ec) {
                                if (ec) return s.CloseNow();
                                s.tls_ = PeerState(s.stream_.native_handle());
                                s.NextRequest();
                              }));
    } else {
      // Lets reads and writes go straight to the socket without waiting;
      // the asynchronous operations do not depend on this.
      beast::error_code ignored;
      Tcp().socket().non_blocking(true, ignored);
      NextRequest();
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
    timer_.async_wait(Guard([gen = ++timer_gen_](Session& s, beast::error_code ec) {
      if (gen != s.timer_gen_) return;
      s.timer_armed_ = false;
      if (ec || s.state_ == State::kClosed || s.deadline_ == kNoDeadline) return;
      if (Clock::now() >= s.deadline_) return s.CloseNow();
      s.SetDeadline(s.deadline_);
    }));
  }

  // --- waiting for input ---

  // Waits until the client has sent something (or gone) without reading
  // it, so that no buffer is held meanwhile. TLS may hold decrypted bytes
  // the socket no longer shows, so there a single byte is read instead.
  void WaitForInput() {
    if (waiting_) return;
    waiting_ = true;
    if constexpr (kTls) {
      stream_.async_read_some(net::buffer(&peek_byte_, 1), Guard([](Session& s, beast::error_code ec, size_t n) {
                                if (!ec && n == 1) {
                                  auto b = s.reader_.Prepare();
                                  if (b.size() == 0) ec = net::error::no_buffer_space;
                                  else {
                                    std::memcpy(b.data(), &s.peek_byte_, 1);
                                    s.reader_.Commit(1);
                                  }
                                }
                                s.OnInput(ec, ec ? Input::kGone : Input::kData);
                              }));
    } else {
      Tcp().socket().async_wait(tcp::socket::wait_read, Guard([](Session& s, beast::error_code ec) {
                                  // Only a watch needs to know what is there; a read finds out anyway.
                                  bool watching = s.state_ == State::kHandling || s.state_ == State::kWriting;
                                  s.OnInput(ec, ec ? Input::kGone : watching ? s.PeekInput() : Input::kData);
                                }));
    }
  }

  enum class Input { kData, kGone, kNothing };

  // What a readable plain socket holds, without taking it.
  Input PeekInput() {
    char b;
    ssize_t n = ::recv(Tcp().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Input::kData;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Input::kNothing;
    return Input::kGone;
  }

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
        return Drain();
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
      return net::post(stream_.get_executor(), Guard([](Session& s) {
                         if (s.state_ == State::kReading) s.BeginRequest();
                       }));
    }
    // A new connection gets the read timeout for its first request; a
    // kept-alive one the idle timeout until the next request begins.
    Deadline now = Clock::now();
    if (first_request_) read_deadline_ = now + server_.options.read_timeout;
    SetDeadline(first_request_ ? read_deadline_ : now + server_.options.idle_timeout);
    reader_.Idle();
    WaitForInput();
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
      if constexpr (kTls) {
        SetDeadline(read_deadline_);
        stream_.async_read_some(room, Guard([](Session& s, beast::error_code ec, size_t n) {
                                  if (ec) return s.OnReadError(ec);
                                  s.reader_.Commit(n);
                                  s.ContinueRead();
                                }));
        return;
      } else {
        beast::error_code ec;
        size_t n = Tcp().socket().read_some(room, ec);
        if (ec == net::error::would_block) {
          SetDeadline(read_deadline_);
          return WaitForInput();
        }
        if (ec) return OnReadError(ec);
        reader_.Commit(n);
      }
    }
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
    if (!reader_.MessageDone() && msg.version() >= 11 && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(Clock::now() + server_.options.write_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       Guard([](Session& s, beast::error_code ec, size_t) {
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
    auto msg = reader_.Release();
    Request& req = exchange_->req;
    req.body = std::move(msg.body());
    req.remote_addr = remote_addr_;
    if constexpr (kTls) {
      req.scheme = "https";
      req.tls = tls_;
    } else {
      req.scheme = "http";
    }
    Loop& loop = server_.loops.At(loop_index_);
    req.loop = &loop;
    auto [ctx, cancel] = Context::WithCancel(server_.loop_contexts[loop_index_]);
    req.context = ctx;
    cancel_request_ = std::move(cancel);
    state_ = State::kHandling;
    deadline_ = kNoDeadline;
    // Watch the connection only when no further request is already
    // buffered: that one waits for this reply. The read buffer goes back
    // meanwhile: a request held by a slow backend keeps no input memory.
    if (!reader_.Buffered()) {
      reader_.Idle();
      WaitForInput();
    }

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
    w.AfterResponse([self = this->shared_from_this()] { self->OnHandled(); });
    // A handler that threw abandons its response: the connection closes.
    if (!panicked) own.Finish();
  }

  // The cheap detector for handlers that block their loop: one that held
  // it longer than kHeldTooLong is logged, with its route.
  static void NoteHeld(const std::string& path, Clock::duration held) {
    if (held <= kHeldTooLong) return;
    constexpr size_t kMaxLoggedPath = 128;
    Logf("http: handler for {} held its event loop for {} ms",
         std::string_view(path).substr(0, kMaxLoggedPath),
         std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
  }

  void OnHandled() {
    // The exchange (request and response) ends here, whatever happens next.
    std::unique_ptr<Exchange> exchange = std::move(exchange_);
    EndHandling();
    // After Close no response goes out, even from a handler that finished
    // just as its context was cancelled; the sessions are being closed (or
    // destroyed with the loops).
    if (server_.Closed() || state_ == State::kClosed) return;
    if (exchange->w.Abandoned()) return CloseNow();
    std::unique_ptr<BeastResponse> res;
    try {
      res = BuildResponse(exchange->w, version_);
    } catch (const std::exception& e) {
      // A header Beast cannot hold: the client is told, rather than left
      // with a dropped connection.
      Logf("http: response to {} could not be written: {}", remote_addr_, e.what());
      res = PlainReply(bhttp::status::internal_server_error);
    }
    close_after_ = EndsConnection(*res);
    res->keep_alive(!close_after_);
    Write(std::move(res));
  }

  void EndHandling() {
    if (cancel_request_) {
      cancel_request_();
      cancel_request_ = nullptr;
    }
  }

  // A client that only half-closed still reads the reply; after a reset
  // the write simply fails. An HTTP/1.0 client that asked to keep the
  // connection is told it is kept.
  bool EndsConnection(const BeastResponse& res) const {
    return peer_gone_ || !keep_alive_ || AsksToClose(res) || server_.ShuttingDown();
  }

  void RefuseRequest(bhttp::status status) {
    reader_.Reset();
    exchange_.reset();
    if (status == bhttp::status::unknown) return CloseNow();
    close_after_ = true;
    Write(PlainReply(status));
  }

  // --- writing ---

  void Write(std::unique_ptr<BeastResponse> res) {
    state_ = State::kWriting;
    sender_.Set(std::move(res));
    if constexpr (!kTls) {
      // Most responses fit in the socket's buffer: written here, with no
      // completion to queue; only the rest of a larger one waits.
      beast::error_code ec;
      if (sender_.WriteNow(Tcp().socket(), ec)) return OnWritten(ec);
    }
    WriteRest();
  }

  void WriteRest() {
    SetDeadline(Clock::now() + server_.options.write_timeout);
    sender_.WriteAsync(stream_, Guard([](Session& s, beast::error_code ec, size_t) { s.OnWritten(ec); }));
  }

  void OnWritten(beast::error_code ec) {
    sender_.Reset();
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
    if constexpr (kTls) {
      if (!waiting_) {
        stream_.async_shutdown(Guard([](Session& s, beast::error_code) { s.CloseNow(); }));
        return;
      }
    }
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!waiting_) Drain();  // otherwise OnInput continues the drain
  }

  void Drain() {
    if constexpr (!kTls) {
      // A few reads a turn, so that a client that keeps sending does not
      // hold the strand past the deadline.
      char sink[4096];
      for (int i = 0; i < 16; ++i) {
        beast::error_code ec;
        Tcp().socket().read_some(net::buffer(sink), ec);
        if (ec == net::error::would_block) break;
        if (ec) return CloseNow();
      }
    }
    WaitForInput();
  }

  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    MarkClosing();
    timer_.cancel();
    if (cancel_request_) cancel_request_();
    Tcp().close();
  }

  void MarkClosing() {
    if (marked_closing_) return;
    marked_closing_ = true;
    server_.Closing();
  }

  ServerCore& server_;
  Stream stream_;
  const size_t loop_index_;  // the event loop the connection was given
  net::steady_timer timer_;
  RequestReader reader_;
  ResponseSender sender_;
  // A request and its response, from the request's header until the
  // response is finished.
  struct Exchange {
    explicit Exchange(bool head) : w(head) {}
    Request req;
    ResponseWriter w;
  };
  std::unique_ptr<Exchange> exchange_;
  std::string remote_addr_;
  std::optional<TLSState> tls_;
  std::function<void()> cancel_request_;
  Deadline deadline_ = kNoDeadline;
  Deadline read_deadline_{};
  uint64_t timer_gen_ = 0;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  char peek_byte_ = 0;
  bool waiting_ = false;  // WaitForInput's operation is pending
  bool timer_armed_ = false;
  bool first_request_ = true;
  bool peer_gone_ = false;  // the client went away while its request was handled
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool marked_closing_ = false;
};

// Failures of accept that pass: the process or the system ran out of
// something, or a client gave up while queued.
bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

ServerCore::ServerCore(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(std::move(o)),
      base_context(Context::Background()),
      loops(options.event_loops ? options.event_loops : DefaultEventLoops(),
            {.threads = options.blocking_threads, .queue = options.blocking_queue}),
      acceptor(net::make_strand(loops.At(0).Asio())),
      accept_retry(acceptor.get_executor()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_context = ctx;
  cancel_all = cancel;
  for (size_t i = 0; i < loops.Size(); ++i) {
    // Cancelled with base_context; their own cancel is never called.
    loop_contexts.push_back(Context::WithCancel(base_context).first);
  }
  if (options.tls) {
    // The asio context takes ownership of one reference.
    SSL_CTX_up_ref(options.tls.get());
    ssl = std::make_unique<net::ssl::context>(options.tls.get());
  }
  loops.Start();
}

ServerCore::~ServerCore() {
  {
    std::lock_guard lock(mu);
    shutting_down = closed = true;
    cv.notify_all();
  }
  cancel_all();
  StopAccepting();
  for (auto& s : Sessions()) s->Abort();
  // Handlers see their contexts cancelled and finish; their replies are
  // dropped, as the server is closed. Sessions left in the io_context are
  // destroyed with it.
  loops.Stop();
}

void ServerCore::StopAccepting(bool take_backlog) {
  net::post(acceptor.get_executor(), [this, take_backlog] {
    beast::error_code ec;
    if (take_backlog && acceptor.is_open()) {
      // Closing the listener resets the connections waiting in its backlog,
      // whose clients already count them as open and may have sent their
      // request: take them first. One that completes after the last accept
      // is still reset, a window of a system call.
      acceptor.non_blocking(true, ec);
      while (!ec) {
        tcp::socket socket = acceptor.accept(net::make_strand(loops.Next().Asio()), ec);
        if (ec) break;
        try {
          StartSession(std::move(socket));
        } catch (const std::exception& e) {
          Logf("http: connection setup failed: {}", e.what());
        }
      }
    }
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(mu);
    listener_closed = true;
    cv.notify_all();
  });
}

void ServerCore::DoAccept() {
  acceptor.async_accept(net::make_strand(loops.Next().Asio()), beast::bind_front_handler(&ServerCore::OnAccept, this));
}

void ServerCore::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (!acceptor.is_open() || ShuttingDown()) return;
    if (TemporaryAcceptError(ec)) {
      accept_backoff = accept_backoff == Clock::duration{} ? std::chrono::milliseconds(5) : 2 * accept_backoff;
      accept_backoff = std::min<Clock::duration>(accept_backoff, kMaxAcceptBackoff);
      Logf("http: Accept error: {}; retrying in {}ms", ec.message(),
           std::chrono::duration_cast<std::chrono::milliseconds>(accept_backoff).count());
      accept_retry.expires_after(accept_backoff);
      accept_retry.async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open()) DoAccept();
      });
      return;
    }
    std::lock_guard lock(mu);
    serve_error = platform::Error::Format("accept tcp {}: {}", addr, ec.message());
    cv.notify_all();
    return;
  }
  accept_backoff = {};
  // A connection that cannot be set up (out of memory, say) is dropped;
  // accepting goes on.
  try {
    StartSession(std::move(socket));
  } catch (const std::exception& e) {
    Logf("http: connection setup failed: {}", e.what());
  }
  DoAccept();
}

void ServerCore::StartSession(tcp::socket socket) {
  beast::error_code opt_ec;
  auto remote = socket.remote_endpoint(opt_ec);
  if (!opt_ec) {
    socket.set_option(tcp::no_delay(true), opt_ec);
    socket.set_option(net::socket_base::keep_alive(true), opt_ec);
    int idle = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    if (ssl) {
      using S = Session<net::ssl::stream<beast::tcp_stream>>;
      auto s = std::make_shared<S>(*this, net::ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *ssl),
                                   FormatEndpoint(remote));
      Register(s.get(), s);
      net::post(beast::get_lowest_layer(s->GetStream()).get_executor(), [s] { s->Start(); });
    } else {
      using S = Session<beast::tcp_stream>;
      auto s = std::make_shared<S>(*this, beast::tcp_stream(std::move(socket)), FormatEndpoint(remote));
      Register(s.get(), s);
      net::post(s->GetStream().get_executor(), [s] { s->Start(); });
    }
  }
}

size_t internal::LargestInputBuffer(const Server& server) {
  return server.impl_->largest_input_buffer.load(std::memory_order_relaxed);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Result<void> Server::Listen(std::string_view addr) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Fail(platform::Error::Format("listen tcp {}: {}: {}", addr, op, ec.message()));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(platform::Error::Format("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  uint16_t port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  bool numeric_port = !port.empty() && perr == std::errc() && end == port.data() + port.size();
  // getaddrinfo would take a number past 65535 modulo 2^16, so ":65536"
  // would listen on an arbitrary port.
  if (!numeric_port && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    return Fail(platform::Error::Format("listen tcp {}: address {}: invalid port", addr, port));
  }
  if (host.empty() && numeric_port) {
    candidates.emplace_back(net::ip::address_v6::any(), port_number);
    candidates.emplace_back(net::ip::address_v4::any(), port_number);
  } else {
    tcp::resolver resolver(impl_->loops.At(0).Asio());
    auto results = resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive, ec);
    if (ec) return fail("lookup", ec);
    // Like Go, prefer an IPv4 address when a name resolves to both.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return fail("lookup", net::error::host_not_found);
    candidates.resize(1);
  }

  tcp::acceptor& acceptor = impl_->acceptor;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: fall back to the IPv4 wildcard.
      if (!last && ec == net::error::address_family_not_supported) continue;
      return fail("socket", ec);
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return fail("bind", ec);
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return fail("listen", ec);
    }
    break;
  }
  auto local = acceptor.local_endpoint(ec);
  std::lock_guard lock(impl_->mu);
  impl_->addr = ec ? std::string(addr) : FormatEndpoint(local);
  impl_->listening = true;
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

Result<void> Server::Serve() {
  std::unique_lock lock(impl_->mu);
  if (impl_->shutting_down) return Fail(ErrServerClosed);
  if (!impl_->listening) return Fail(platform::Error::New("http: Serve called before Listen"));
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
  impl_->cv.wait(lock, [&] { return impl_->shutting_down || impl_->serve_error; });
  if (impl_->shutting_down) return Fail(ErrServerClosed);
  return Fail(impl_->serve_error);
}

Result<void> Server::Shutdown(Context::Clock::time_point deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->cv.notify_all();
  }
  impl_->StopAccepting(/*take_backlog=*/true);
  for (auto& s : impl_->Sessions()) s->CloseIfIdle();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_until(lock, deadline,
                            [&] { return impl_->listener_closed && impl_->open_sessions == 0; })) {
    return Fail(ErrDeadlineExceeded);
  }
  return Ok();
}

Result<void> Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->closed = true;
    impl_->cv.notify_all();
  }
  impl_->StopAccepting();
  impl_->cancel_all();
  for (auto& s : impl_->Sessions()) s->Abort();
  return Ok();
}

ServerStats Server::Stats() const {
  ServerStats stats;
  {
    std::lock_guard lock(impl_->mu);
    stats.connections = impl_->sessions.size();
  }
  stats.event_loops = impl_->loops.Size();
  stats.blocking_running = impl_->loops.Pool().Running();
  stats.blocking_queued = impl_->loops.Pool().Queued();
  return stats;
}

}  // namespace sso::platform::http
