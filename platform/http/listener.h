// The server's TCP listener: binding, the accept loop and its pause after
// a temporary failure (out of descriptors), and closing, optionally after
// taking the connections already in the backlog. Each accepted socket is
// handed to the next event loop in turn. The acceptor lives on the first
// loop; Start and Stop post there and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/core/error.h"
#include "platform/http/event_loops.h"

namespace sso::platform::http::internal {

class Listener {
 public:
  // `on_accept` starts serving a socket accepted on `loop` (set up: no
  // Nagle delay, TCP keep-alive) from the client at `remote`
  // ("1.2.3.4:5"); it may throw, which drops that connection and goes on
  // accepting.
  using OnAccept = std::function<void(Loop& loop, boost::asio::ip::tcp::socket socket, std::string remote)>;

  Listener(EventLoops& loops, OnAccept on_accept);

  // Binds "host:port"; an empty host listens on every address.
  [[nodiscard]] Result<void> Listen(std::string_view addr);
  // The bound address, after Listen.
  std::string Addr() const;

  // Accepts until Stop; `on_failure` is called (on the listener's loop)
  // when accepting fails other than temporarily.
  void Start(std::function<void(platform::Error)> on_failure);
  // Closes the listener, then calls `on_closed` (on the listener's loop).
  // With `take_backlog`, the connections the kernel has already completed
  // are accepted first: their clients may have sent a request.
  void Stop(bool take_backlog, std::function<void()> on_closed);

 private:
  void DoAccept();
  void Accepted(Loop& loop, boost::asio::ip::tcp::socket socket);

  EventLoops& loops_;
  const OnAccept on_accept_;
  std::function<void(platform::Error)> on_failure_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::steady_clock::duration backoff_{};
  mutable std::mutex mu_;
  std::string addr_;  // GUARDED_BY(mu_)
};

}  // namespace sso::platform::http::internal
