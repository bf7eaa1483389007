#include "auth/client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/file.h"

namespace sso::auth::client {

SSO_DEFINE_ERROR(ErrReplyTooLong, "auth: reply line too long");

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The system's text for errno, in the lower-case form used in our messages.
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}


enum class Ready { kSocket, kContextDone, kFailed };

// Waits until `fd` is ready for `events` or the context ends. The context
// wins a tie, so a caller whose request has ended is never held up by a
// last burst of server output.
Ready WaitReady(int fd, short events, const Context& ctx, int* err) {
  pollfd fds[2] = {{fd, events, 0}, {ctx.DoneFd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Ready::kFailed;
    }
    if (fds[1].revents != 0) return Ready::kContextDone;
    if (fds[0].revents != 0) return Ready::kSocket;
  }
}

class socketClient final : public AuthClient {
 public:
  socketClient(std::string socket_path, const Codec& codec)
      : socketPath(std::move(socket_path)), codec(codec) {}

  Result<Response> Authenticate(const Context& ctx, const Request& req) override {
    // From connect to the last byte of the reply this thread waits on the
    // auth server.
    platform::BlockingScope blocking;
    auto fd = Dial(ctx);
    if (!fd) return Fail(fd.error());
    platform::UniqueFd conn(*fd);

    std::string line = "auth ";
    line += codec.Encode(req);
    line += "\r\n";
    if (auto written = WriteAll(conn.get(), line, ctx); !written) return Fail(written.error());

    auto reply = ReadLine(conn.get(), ctx);
    if (!reply) return Fail(reply.error());

    Response resp;
    if (auto decoded = codec.Decode(*reply, resp); !decoded) return Fail(decoded.error());
    return resp;
  }

 private:
  Result<int> Dial(const Context& ctx) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
      return Fail(DialError(EINVAL));
    }
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(DialError(errno));
    // A UNIX stream connect completes at once or fails; EAGAIN only means
    // the server's accept queue is full right now, so try again shortly
    // while the caller still waits.
    int backoff_ms = 1;
    for (;;) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) {
        ::close(fd);
        return Fail(DialError(err));
      }
      pollfd done = {ctx.DoneFd(), POLLIN, 0};
      if (::poll(&done, 1, backoff_ms) > 0 && done.revents != 0) {
        ::close(fd);
        return Fail(ctx.Err());
      }
      backoff_ms = std::min(backoff_ms * 2, 50);
    }
  }

  Error DialError(int err) const {
    return Error::Format("dial unix {}: connect: {}", socketPath, ErrnoText(err));
  }

  Error IOError(const char* op, int err) const {
    return Error::Format("{} unix ->{}: {}", op, socketPath, ErrnoText(err));
  }

  Result<void> WriteAll(int fd, std::string_view data, const Context& ctx) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IOError("write", errno));
      int err = 0;
      switch (WaitReady(fd, POLLOUT, ctx, &err)) {
        case Ready::kContextDone:
          return Fail(ctx.Err());
        case Ready::kFailed:
          return Fail(IOError("write", err));
        case Ready::kSocket:
          break;
      }
    }
    return platform::Ok();
  }

  // One line up to LF, without the LF and a CR right before it. The end of
  // the stream ends a line that has at least one byte. At most
  // kMaxReplyLine bytes of line are buffered.
  Result<std::string> ReadLine(int fd, const Context& ctx) const {
    std::string line;
    size_t scanned = 0;
    char buf[4096];
    for (;;) {
      int err = 0;
      switch (WaitReady(fd, POLLIN, ctx, &err)) {
        case Ready::kContextDone:
          return Fail(ctx.Err());
        case Ready::kFailed:
          return Fail(IOError("read", err));
        case Ready::kSocket:
          break;
      }
      // Drain what is there before polling again.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          line.append(buf, static_cast<size_t>(n));
          size_t lf = line.find('\n', scanned);
          if (lf != std::string::npos) {
            line.resize(lf > 0 && line[lf - 1] == '\r' ? lf - 1 : lf);
            if (line.size() > kMaxReplyLine) return Fail(ErrReplyTooLong);
            return line;
          }
          // One byte more than the limit may be the CR of the line end.
          if (line.size() > kMaxReplyLine + 1) return Fail(ErrReplyTooLong);
          scanned = line.size();
          continue;
        }
        if (n == 0) {
          // The same end-of-input error the codec reports.
          if (line.empty()) return Fail(ErrEOF);
          if (line.size() > kMaxReplyLine) return Fail(ErrReplyTooLong);
          return line;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Fail(IOError("read", errno));
      }
    }
  }

  const std::string socketPath;
  const Codec& codec;
};

}  // namespace

std::unique_ptr<AuthClient> New(std::string socket_path, const Codec& codec) {
  return std::make_unique<socketClient>(std::move(socket_path), codec);
}

}  // namespace sso::auth::client
