// Test support: raw sockets. A UNIX-socket listener for fake servers,
// blocking helpers to dial, send and read, and a raw HTTP/1.1 connection
// that shows exactly what a server wrote. Reads give up after kSafety.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/sync.h"

namespace sso::testsupport {

// A connected UNIX stream socket to `path`, or -1.
int DialUnix(const std::string& path);
// A connected TCP socket to 127.0.0.1:`port`, or -1.
int DialTCP(uint16_t port);

// Sends all of `data`; false when the connection failed first.
bool SendAll(int fd, std::string_view data);
// Reads until `delim` has arrived; everything read (delimiter included),
// or what came before the peer closed.
std::string ReadUntil(int fd, std::string_view delim);
// True once the peer has closed its end: a read returns 0.
bool WaitForEOF(int fd);

// A listening UNIX stream socket at `path`; serves its connections on
// helper threads, which the destructor joins.
class UnixListener {
 public:
  explicit UnixListener(std::string path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }

  // Accepts `n` connections, then runs `handler` with all of them and
  // closes them.
  void Serve(int n, std::function<void(std::vector<int>)> handler);
  void ServeOne(std::function<void(int)> handler);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::thread> threads_;
};

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (any case), or "".
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A blocking client on one connection, plain or TLS, that speaks just
// enough HTTP/1.1 to read Content-Length framed responses.
class RawConn {
 public:
  // `addr` is "host:port" of a loopback server; `resume`, a TLS session
  // to offer for resumption.
  explicit RawConn(const std::string& addr, SSL_CTX* tls = nullptr, SSL_SESSION* resume = nullptr);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data);
  void ShutdownWrite();
  // Ends a Read blocked on another thread.
  void ShutdownBoth();
  void Close();

  // Reads one response; nullopt when the connection ends first. `head`:
  // the response to a HEAD request, which has no body.
  std::optional<RawResponse> Read(bool head = false);
  // Reads exactly `n` bytes (an interim response, say).
  std::string ReadBytes(size_t n);
  // Whether a plain connection was closed by the server within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait);
  // True once the server has closed the connection and nothing more came.
  bool WaitClosed();

 private:
  bool Fill();

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool last_read_ended_ = false;
  std::string buffer_;
};

}  // namespace sso::testsupport
