// The HTTP/1.1 server. Connections are served asynchronously (an idle
// kept-alive connection costs memory, not a thread); each complete request
// runs on a handler pool that grows while every worker is busy, so a
// handler that blocks on a slow backend never stops other requests.
//
// A request's context is cancelled when its client connection closes or
// fails, or when the server is closed. Thread-safe: Shutdown and Close may
// be called from any thread while Serve runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace sso::platform::http {

// Returned by Serve after Shutdown or Close.
extern const platform::Error ErrServerClosed;  // "http: Server closed"

struct ServerOptions {
  // Reading one whole request, headers and body.
  std::chrono::seconds read_timeout{30};
  // Writing one response.
  std::chrono::seconds write_timeout{30};
  // A kept-alive connection waiting for its next request.
  std::chrono::seconds idle_timeout{600};
  // Larger request headers get 431.
  size_t max_header_bytes = 1 << 20;
  // Larger request bodies get 413.
  size_t max_body_bytes = 10 << 20;
  // Most handler threads running at once.
  size_t max_handler_threads = 4096;
  // A handler thread with nothing to do for this long exits.
  std::chrono::seconds handler_idle_exit{10};
  // Threads doing the network I/O; 0 picks a small number for the machine.
  size_t io_threads = 0;
  // When set, every accepted connection does a TLS server handshake with
  // this context before HTTP is spoken, and requests carry the peer's
  // certificate names.
  std::shared_ptr<ssl_ctx_st> tls;
};

// A snapshot of the server's load, for operational pages.
struct ServerStats {
  size_t connections = 0;      // open client connections
  size_t handler_threads = 0;  // handler pool size
  size_t busy_handlers = 0;    // of which running a handler now
  size_t io_threads = 0;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a TCP listener to "host:port"; an empty host (":4141") listens on
  // every address. System errors are returned unchanged.
  [[nodiscard]] Result<void> Listen(std::string_view addr);
  // The bound address ("127.0.0.1:41234"), after Listen.
  std::string Addr() const;

  // Serves connections until Shutdown or Close; then returns
  // ErrServerClosed. Any other failure is returned as it happened.
  platform::Error Serve();

  // Stops accepting, closes idle connections and waits until every active
  // request has finished, or until `deadline`: then returns
  // ErrDeadlineExceeded and leaves the remaining connections open.
  platform::Error Shutdown(Context::Clock::time_point deadline);
  // Closes the listener and every connection at once and cancels running
  // requests' contexts.
  platform::Error Close();

  ServerStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sso::platform::http
