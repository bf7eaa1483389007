#include "auth/client/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace sso::auth::client {

SSO_DEFINE_ERROR(ErrReplyTooLong, "auth: reply line too long");
SSO_DEFINE_ERROR(ErrNoLoop, "auth: no event loop");

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

namespace net = boost::asio;
using local = net::local::stream_protocol;

// The system's text for errno, in the lower-case form used in our messages.
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// One exchange, owned by the operations it has pending (and by the
// context's AfterDone while it runs). Everything but the context's
// callback runs on the loop's thread.
class Exchange final : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(net::io_context& io, std::string path, Context ctx, std::string line, AuthClient::Done done)
      : io_(io),
        path_(std::move(path)),
        ctx_(std::move(ctx)),
        socket_(io),
        out_(std::move(line)),
        done_(std::move(done)) {}
  // Destroyed unfinished only with its loop: the context must not post to
  // the loop any more.
  ~Exchange() {
    if (stop_watch_) stop_watch_();
    if (fd_ >= 0) ::close(fd_);
  }

  void Start() {
    // Watching the context: when it ends, the exchange ends on the loop.
    stop_watch_ = ctx_.AfterDone([weak = weak_from_this(), &io = io_] {
      net::post(io, [weak] {
        if (auto self = weak.lock()) self->Finish(Fail(self->ctx_.Err()));
      });
    });
    if (finished_) return;
    Connect();
  }

 private:
  void Connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return Finish(Fail(DialError(EINVAL)));
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (fd_ < 0) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return Finish(Fail(DialError(errno)));
    }
    for (;;) {
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) return Finish(Fail(DialError(err)));
      // A UNIX stream connect completes at once or fails; EAGAIN only
      // means the server's accept queue is full right now, so try again
      // shortly while the caller still waits.
      if (!retry_) retry_.emplace(io_);
      retry_->expires_after(std::chrono::milliseconds(backoff_ms_));
      backoff_ms_ = std::min(backoff_ms_ * 2, 50);
      retry_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec && !self->finished_) self->Connect();
      });
      return;
    }
    boost::system::error_code ec;
    socket_.assign(local(), std::exchange(fd_, -1), ec);
    if (ec) return Finish(Fail(IOError("dial", ec.value())));
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                       if (self->finished_) return;
                       if (ec) return self->Finish(Fail(self->IOError("write", ec.value())));
                       self->out_.clear();
                       self->out_.shrink_to_fit();
                       self->Read();
                     });
  }

  void Read() {
    // Replies are a few hundred bytes: start small (a login waiting for a
    // slow auth server holds this), grow by doubling.
    if (line_.capacity() - line_.size() < 256) line_.reserve(std::max<size_t>(512, 2 * line_.capacity()));
    size_t old = line_.size();
    // Reads go straight into the line: at most the limit and two more
    // bytes (a CR, and one to tell that the line is too long).
    size_t room = std::min(line_.capacity() - old, kMaxReplyLine + 2 - old);
    line_.resize(old + room);
    socket_.async_read_some(net::buffer(line_.data() + old, room),
                            [self = shared_from_this(), old](const boost::system::error_code& ec, size_t n) {
                              self->line_.resize(old + n);
                              if (self->finished_) return;
                              self->OnRead(ec);
                            });
  }

  void OnRead(const boost::system::error_code& ec) {
    // The context wins a tie: a caller whose request has ended is never
    // held up by a last burst of server output.
    if (Error err = ctx_.Err()) return Finish(Fail(err));
    if (size_t lf = line_.find('\n', scanned_); lf != std::string::npos) {
      line_.resize(lf > 0 && line_[lf - 1] == '\r' ? lf - 1 : lf);
      if (line_.size() > kMaxReplyLine) return Finish(Fail(ErrReplyTooLong));
      return Decode();
    }
    // One byte more than the limit may be the CR of the line end.
    if (line_.size() > kMaxReplyLine + 1) return Finish(Fail(ErrReplyTooLong));
    scanned_ = line_.size();
    if (ec == net::error::eof) {
      // The same end-of-input error the codec reports.
      if (line_.empty()) return Finish(Fail(ErrEOF));
      if (line_.size() > kMaxReplyLine) return Finish(Fail(ErrReplyTooLong));
      return Decode();
    }
    if (ec) return Finish(Fail(IOError("read", ec.value())));
    Read();
  }

  void Decode();

  void Finish(Result<Response> result) {
    if (finished_) return;
    finished_ = true;
    if (stop_watch_) stop_watch_();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (retry_) retry_->cancel();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    // The pending operations complete (aborted) and let go of the exchange.
    auto done = std::move(done_);
    done(std::move(result));
  }

  Error DialError(int err) const { return Error::Format("dial unix {}: connect: {}", path_, ErrnoText(err)); }
  Error IOError(const char* op, int err) const { return Error::Format("{} unix ->{}: {}", op, path_, ErrnoText(err)); }

 public:
  const Codec* codec = nullptr;

 private:
  net::io_context& io_;
  const std::string path_;
  const Context ctx_;
  local::socket socket_;
  int fd_ = -1;  // before the connect completes
  std::optional<net::steady_timer> retry_;
  int backoff_ms_ = 1;
  std::string out_;
  std::string line_;
  size_t scanned_ = 0;
  AuthClient::Done done_;
  std::function<bool()> stop_watch_;
  bool finished_ = false;
};

void Exchange::Decode() {
  Response resp;
  if (auto decoded = codec->Decode(line_, resp); !decoded) return Finish(Fail(decoded.error()));
  Finish(std::move(resp));
}

class SocketClient final : public AuthClient {
 public:
  SocketClient(std::string socket_path, const Codec& codec) : socketPath(std::move(socket_path)), codec(codec) {}

  void Authenticate(platform::EventLoop* loop, const Context& ctx, const Request& req, Done done) override {
    if (loop == nullptr) return done(Fail(ErrNoLoop));
    std::string line = "auth ";
    line += codec.Encode(req);
    line += "\r\n";
    auto exchange = std::make_shared<Exchange>(loop->Asio(), socketPath, ctx, std::move(line), std::move(done));
    exchange->codec = &codec;
    // Started from the loop, so that `done` never runs inside this call.
    net::post(loop->Asio(), [exchange] { exchange->Start(); });
  }

 private:
  const std::string socketPath;
  const Codec& codec;
};

// A loop of the caller's own for AuthenticateBlocking; the auth client
// needs nothing else of it.
class PrivateLoop final : public platform::EventLoop {
 public:
  void Post(std::move_only_function<void()> f) override {
    net::post(io, [f = std::make_shared<std::move_only_function<void()>>(std::move(f))] { (*f)(); });
  }
  net::io_context& Asio() override { return io; }
  platform::BlockingPool& Blocking() override { std::terminate(); }
  net::io_context io{1};
};

}  // namespace

std::unique_ptr<AuthClient> New(std::string socket_path, const Codec& codec) {
  return std::make_unique<SocketClient>(std::move(socket_path), codec);
}

Result<Response> AuthenticateBlocking(AuthClient& client, const Context& ctx, const Request& req) {
  PrivateLoop loop;
  std::optional<Result<Response>> out;
  client.Authenticate(&loop, ctx, req, [&](Result<Response> r) { out = std::move(r); });
  while (!out && loop.io.run_one() > 0) {
  }
  if (!out) return Fail(ErrNoLoop);
  return std::move(*out);
}

}  // namespace sso::auth::client
