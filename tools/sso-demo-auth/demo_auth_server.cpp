/*
 * Runs an accept loop and one line-reading loop per connection around a single eventfd that serves
 * as the stop signal. Listen claims the path and hands the open descriptors to the constructor;
 * Serve then gives each accepted socket to a detached thread, which cuts the input into lines, has
 * HandleLine answer them and closes the socket. Sockets are non-blocking, so threads sleep in
 * WaitFor, where the stop signal is watched beside the socket. The count active_ stands in for
 * joining the detached threads: the destructor waits until it is zero.
 */
#include "tools/sso-demo-auth/demo_auth_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "auth/protocol.h"
#include "platform/core/log.h"

namespace sso::demoauth {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// A request line is a few hundred bytes; anything far beyond is abuse.
constexpr size_t kMaxLine = 1 << 20;

Error SysError(std::string_view what, const std::string& path) {
  return Error::Format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(const std::string& path, Authenticator& authenticator,
                                               const auth::Codec& codec) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies: with the
  // 108-byte sun_path of Linux, 107 bytes is the longest path that passes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Format("listen {}: socket path too long or empty", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Only a socket left behind by an earlier run is removed; any other file
  // at the path, or a socket somebody still listens on, is left alone.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Error::Format("listen {}: exists and is not a socket", path));
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect proves that somebody listens, while a socket file whose owner is gone
    // refuses it.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return Fail(Error::Format("listen {}: another server is listening there", path));
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", path));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is built before close, which may overwrite errno.
    Error err = SysError("bind", path);
    ::close(fd);
    return Fail(err);
  }
  // The mode is set between bind and listen: until listen is called connects are refused, so no
  // client gets in under the mode that the umask gave the file.
  if (::chmod(path.c_str(), 0660) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error err = SysError("listen", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    Error err = SysError("eventfd", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  }
  return std::unique_ptr<Server>(new Server(path, fd, stop_fd, authenticator, codec));
}

Server::Server(std::string path, int listener, int stop_fd, Authenticator& authenticator, const auth::Codec& codec)
    : path_(std::move(path)), listener_(listener), stop_fd_(stop_fd), authenticator_(authenticator), codec_(codec) {}

Server::~Server() {
  Shutdown();
  std::unique_lock lock(mu_);
  // The detached threads use this object's members, so nothing may be closed or destroyed before
  // the last one has counted itself out.
  idle_.wait(lock, [&] { return active_ == 0; });
  lock.unlock();
  ::close(listener_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
}

// Nothing reads the eventfd, so after one write it stays readable and wakes every present and
// later WaitFor. Calling this again is harmless, and a stopped server cannot serve again.
void Server::Shutdown() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
}

bool Server::WaitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop signal is tested before the socket, so it wins when both are ready. A hangup or
    // error on the socket counts as ready, and the caller's next system call reports it.
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void Server::Serve() {
  while (WaitFor(listener_, POLLIN)) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      platform::Logf("accept: {}", std::strerror(errno));
      // Out of descriptors and the like: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      // Counted before the thread starts; otherwise the destructor could see zero while a thread
      // is about to run.
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fd] {
      ServeConnection(fd);
      ::close(fd);
      // The lock is held during the notification, so the destructor cannot wake and destroy idle_
      // while it is still being used here.
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

void Server::ServeConnection(int fd) {
  std::string buf;
  size_t scanned = 0;
  char chunk[4096];
  for (;;) {
    size_t lf = buf.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string_view line(buf.data(), lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!HandleLine(fd, line)) return;
      buf.erase(0, lf + 1);
      scanned = 0;
      continue;
    }
    // The bytes up to here hold no line feed, so the next search starts behind them: after 7 bytes
    // without one, it begins at index 7 instead of 0.
    scanned = buf.size();
    if (buf.size() > kMaxLine) {
      platform::Log("auth: request line too long");
      WriteAll(fd, codec_.Encode(auth::Response{}) + "\n");
      return;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLIN)) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

bool Server::HandleLine(int fd, std::string_view line) {
  constexpr std::string_view kCommand = "auth ";
  auth::Request req;
  Error err;
  if (!line.starts_with(kCommand)) {
    err = Error::New("not an auth command");
  } else {
    err = platform::ErrorOf(codec_.Decode(line.substr(kCommand.size()), req));
  }
  if (err) {
    // The line itself may hold a password, so only the reason is logged.
    platform::Logf("auth: malformed request: {}", err);
    WriteAll(fd, codec_.Encode(auth::Response{}) + "\n");
    return false;
  }
  // A refused login is an ordinary answer and keeps the connection open; only a failed write ends
  // it from here on.
  auth::Response resp = authenticator_.Authenticate(req);
  return WriteAll(fd, codec_.Encode(resp) + "\n");
}

bool Server::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would kill
    // the process. A send may take only part of the data, so the rest goes round again.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLOUT)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace sso::demoauth
