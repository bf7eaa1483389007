/*
 * Blocking socket helpers for tests: functions that dial, send and read on plain descriptors, a
 * listener that plays a server on helper threads, and a client that parses raw HTTP responses.
 * Sockets that are dialed or accepted get send and receive timeouts, so a stuck peer shows up as a
 * failed call. In RawConn bytes arrive through Fill into buffer_, and Read and ReadBytes take only
 * what they need from its front, so surplus bytes wait for the next call.
 */
#include "platform/testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sso::testsupport {

namespace {

// Reads and writes give up after kSafety, so a broken server fails the
// test instead of hanging it.
void SetTimeouts(int fd) {
  // With kSafety at 20 this is {20, 0}. A recv that waits longer returns -1 with EAGAIN, which
  // callers can tell from a peer that closed, where it returns 0.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kSafety).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool UnixAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  // Refuses a path that would leave no room for the terminating zero, which the clearing above
  // supplies. On Linux sun_path has 108 bytes, so 107 characters fit and 108 do not.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

int DialUnix(const std::string& path) {
  sockaddr_un addr;
  if (!UnixAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because on Linux the send timeout also limits how long connect may
  // block.
  SetTimeouts(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int DialTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // test process. A send may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Searches everything read so far, so a delimiter split over two reads is still found. The result
// may run past the delimiter, and it lacks one after an end, error or timeout, so callers must
// check for it.
std::string ReadUntil(int fd, std::string_view delim) {
  std::string got;
  char buf[4096];
  while (got.find(delim) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Discards whatever still arrives before the end. A timeout or a reset gives false.
bool WaitForEOF(int fd) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
  }
}

UnixListener::UnixListener(std::string path) : path_(std::move(path)) {
  sockaddr_un addr;
  if (!UnixAddress(path_, &addr)) return;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Nothing removes an existing file first, so bind fails when the path is already taken. On
  // failure fd_ goes back to -1, which is what ok() reports.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    // Printed before the close, which could change errno.
    std::fprintf(stderr, "listen on %s: %s\n", path_.c_str(), std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
  }
}

UnixListener::~UnixListener() {
  // Joined before the descriptor is closed, since the threads accept on fd_ through this object.
  for (auto& t : threads_) t.join();
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Each call starts one thread. The handler must not close the descriptors it gets: they are closed
// after it returns, and by then a freed number could belong to another file.
void UnixListener::Serve(int n, std::function<void(std::vector<int>)> handler) {
  threads_.emplace_back([this, n, handler = std::move(handler)] {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) SetTimeouts(fd);
      // A failed accept is kept as -1, so the handler gets exactly n entries and ServeOne can take
      // fds[0] without a check.
      fds.push_back(fd);
    }
    handler(fds);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
}

void UnixListener::ServeOne(std::function<void(int)> handler) {
  Serve(1, [handler = std::move(handler)](std::vector<int> fds) { handler(fds[0]); });
}

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The lengths are compared first, so "Content" does not match "Content-Length". The explicit
    // count is needed because a string_view need not end in a zero byte.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

// Tells an absent header from one with an empty value; Header returns "" for both.
bool RawResponse::Has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return true;
  }
  return false;
}

RawConn::RawConn(const std::string& addr, SSL_CTX* tls, SSL_SESSION* resume) {
  size_t colon = addr.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
  fd_ = DialTCP(static_cast<uint16_t>(port));
  connected_ = fd_ >= 0;
  if (connected_ && tls) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    // Must come before SSL_connect, because the session is offered in the first handshake message.
    if (resume) SSL_set_session(ssl_, resume);
    connected_ = SSL_connect(ssl_) == 1;
  }
}

RawConn::~RawConn() {
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it
  // and the next line has to.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) {
  if (!ssl_) return SendAll(fd_, data);
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Keeps fd_ open, so its number cannot be reused while another thread is still in a read on it.
void RawConn::ShutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the same number twice.
  fd_ = -1;
}

std::optional<RawResponse> RawConn::Read(bool head) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  RawResponse res;
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters: the version and a space fill the first 9, and the status
  // code is the 3 from index 9.
  if (status_line.size() < 12) return std::nullopt;
  res.status = std::atoi(status_line.substr(9, 3).c_str());
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    // The last header line has no line break left, since the head was cut before the blank line.
    // It runs to the end of the text, and pos then passes the end and stops the loop.
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  size_t length = 0;
  // The answer to HEAD may state a length without sending a body, and waiting for one would block.
  // Without the header the body is empty, and bytes that follow stay in buffer_.
  if (!head && res.Has("Content-Length")) length = std::stoul(res.Header("Content-Length"));
  while (buffer_.size() < length) {
    if (!Fill()) return std::nullopt;
  }
  res.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return res;
}

std::string RawConn::ReadBytes(size_t n) {
  // Stops early when the connection ends or times out, so the result can be shorter than n.
  while (buffer_.size() < n) {
    if (!Fill()) break;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

bool RawConn::ClosedWithin(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char b;
  // A descriptor is readable both when data waits and when the peer has closed; reading one byte
  // tells the two apart. A byte that does arrive goes to the end of buffer_, so a later Read still
  // sees it.
  ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
  if (n > 0) {
    buffer_.push_back(b);
    return false;
  }
  return n == 0 || errno != EAGAIN;
}

bool RawConn::WaitClosed() {
  while (Fill()) {
  }
  // Bytes left in buffer_ from earlier reads count too, so callers must first consume the
  // responses they expect.
  return buffer_.empty() && last_read_ended_;
}

bool RawConn::Fill() {
  char chunk[16384];
  ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // EOF or reset: the server closed; a timeout (EAGAIN) is not an end.
    last_read_ended_ = ssl_ ? true : (n == 0 || errno != EAGAIN);
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace sso::testsupport
