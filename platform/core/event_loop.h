// Where a request's asynchronous work continues. The HTTP server runs a
// fixed set of event loops, one thread each; a request carries the loop
// that read it, and a backend client that waits for a socket does so on
// that loop (through its Asio io_context), so that waiting holds no thread.
// Work that can only block (libcurl, getaddrinfo) goes to the loop's
// BlockingPool instead, and its result is posted back.
//
// Thread-safe: Post may be called from any thread.
#pragma once

#include <functional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace sso::platform {

class BlockingPool;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `f` soon on the loop's thread, after what is queued there. `f`
  // must not block.
  virtual void Post(std::move_only_function<void()> f) = 0;
  // The loop's io_context, for clients doing their I/O on it.
  virtual boost::asio::io_context& Asio() = 0;
  // The pool for blocking work started from this loop.
  virtual BlockingPool& Blocking() = 0;
};

}  // namespace sso::platform
