// The HTTP/1.1 server: a listener (listener.h) and the connections it
// accepts (session.h), served asynchronously on a fixed set of event loops,
// one per usable core (at most 8), each run by one thread of its own. A new
// connection is given to the loops in turn and stays on its loop (an idle
// kept-alive connection costs memory, not a thread). A complete request's
// handler runs on the loop thread that read it, and so does every
// continuation of a handler that waits for a backend (see handler.h and
// response_writer.h): the common path hands nothing between threads, and a
// request that arrives whole is parsed, and a response that fits the socket
// buffer written (its head and body in one system call), without a further
// turn of the loop. Nothing may block a loop thread: blocking work goes to
// the server's bounded blocking pool (Offload), and a handler that holds
// its loop longer than 10 ms is logged with its route.
//
// A connection reads only when the request it parses needs more: pipelined
// requests wait in the socket until the replies before them are written,
// each is served in a turn of the loop of its own, and one that sends
// without pause reads 16 KiB a turn. A connection buffers at most the
// header and body limits' worth of input, and the input held by all
// unfinished requests together is bounded too (max_unfinished_input_bytes):
// beyond it, the connection holding the most is answered 431 (in the
// header) or 413 (in the body) and closed. An idle connection waits for
// input without holding a buffer, and a TLS connection holds no TLS state
// until its client's first byte. Requests the server cannot
// frame or accept (a bad header, too large, a Transfer-Encoding other than
// "chunked") are answered with 4xx/5xx and the connection closed; after a
// closing reply the client gets a few seconds to close its side, then the
// socket is closed. A response with a header field of 64 KiB or more is
// answered 500; a handler that throws, or abandons its response, gets its
// connection closed without a reply.
//
// While a handler runs, its connection watches for the client going away:
// a request's context is cancelled when its client connection closes or
// fails, or when the server is closed. Thread-safe: Shutdown and Close may
// be called from any thread while Serve runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace sso::platform::http {

// The failure of Serve after Shutdown or Close.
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
  // Larger request bodies get 413. A connection buffers at most these two
  // limits' worth of input, and only while reading a request.
  size_t max_body_bytes = 1 << 20;
  // The input held by all unfinished requests together: read buffers,
  // parsed headers and bodies read so far. Beyond it, the connection
  // holding the most is refused (431 or 413), logged, and closed.
  size_t max_unfinished_input_bytes = 64 << 20;
  // Runs on a loop thread for each request refused so, after its log line.
  std::function<void()> on_input_budget_refusal;
  // Paths whose requests may carry no body (413 otherwise): a path, or with
  // a trailing slash every path below it ("/debug/").
  std::vector<std::string> bodiless_paths;
  // Event loops, each with a thread of its own; 0 takes one per core this
  // process may run on (its CPU affinity), at most 8.
  size_t event_loops = 0;
  // The blocking pool: its threads, and the work that may wait for one.
  // Beyond both, Offload refuses and the request gets 503 at once.
  size_t blocking_threads = 32;
  size_t blocking_queue = 256;
  // When set, every accepted connection does a TLS server handshake with
  // this context before HTTP is spoken, and requests carry the peer's
  // certificate names.
  std::shared_ptr<ssl_ctx_st> tls;
};

// A snapshot of the server's load, for operational pages.
struct ServerStats {
  size_t connections = 0;              // open client connections
  size_t event_loops = 0;              // each with its thread
  size_t blocking_running = 0;         // blocking pool: work running now
  size_t blocking_queued = 0;          // and work waiting for a thread
  size_t unfinished_input_bytes = 0;   // held by unfinished requests
  uint64_t input_budget_refusals = 0;  // requests refused for the budget
};

class Server;
namespace internal {
size_t LargestInputBuffer(const Server& server);
}  // namespace internal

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

  // Serves connections until Shutdown or Close; then fails with
  // ErrServerClosed. Any other failure is returned as it happened; Serve
  // never succeeds.
  [[nodiscard]] Result<void> Serve();

  // Stops accepting (connections already waiting in the listener's backlog
  // are taken first), closes idle kept-alive connections and waits until
  // every active request has finished, a new connection's first request
  // included, or until `deadline`: then fails with ErrDeadlineExceeded and
  // leaves the remaining connections open.
  [[nodiscard]] Result<void> Shutdown(Context::Clock::time_point deadline);
  // Closes the listener and every connection at once and cancels running
  // requests' contexts.
  [[nodiscard]] Result<void> Close();

  ServerStats Stats() const;

 private:
  friend size_t internal::LargestInputBuffer(const Server& server);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sso::platform::http
