// The threads that run the server: a fixed set of event loops (Asio
// io_contexts), each run by one thread of its own for the server's life,
// and one blocking pool for the work that cannot be asynchronous.
//
// Connections are spread over the loops when they are accepted and stay on
// theirs; a request's handler, and every continuation of it, runs on the
// loop that read the request, so the common path hands nothing between
// threads. Nothing may block a loop thread: a handler that waits for a
// backend does so asynchronously on its loop, or hands the blocking part
// to the pool (platform/core/blocking.h).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/core/blocking.h"
#include "platform/core/event_loop.h"

namespace sso::platform::http {

class EventLoops;

// One loop and its thread.
class Loop final : public platform::EventLoop {
 public:
  Loop(EventLoops& loops, size_t index);
  void Post(std::move_only_function<void()> f) override;
  boost::asio::io_context& Asio() override { return io_; }
  platform::BlockingPool& Blocking() override;
  size_t Index() const { return index_; }

 private:
  friend class EventLoops;
  // Runs the loop until Stop. A completion that throws is logged and the
  // loop goes on: one connection's fault must not end the others'.
  void Run();

  EventLoops& loops_;
  const size_t index_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

class EventLoops {
 public:
  // `loops` event loops (0 is taken as 1); no thread runs before Start.
  EventLoops(size_t loops, platform::BlockingPoolOptions pool);
  // Stop.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  void Start();
  // Stops the loops and joins their threads; completions not yet run are
  // destroyed unrun, with the loops, when this object is.
  void Stop();

  size_t Size() const { return loops_.size(); }
  Loop& At(size_t i) { return *loops_[i]; }
  // The loop for a new connection: each in turn.
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  platform::BlockingPool& Pool() { return pool_; }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  // Destroyed (its threads joined) before the loops, to which its work
  // posts what follows.
  platform::BlockingPool pool_;
  std::atomic<size_t> next_{0};
  bool started_ = false;
};

// One event loop per core this process may run on (taskset or a cgroup's
// cpuset can leave fewer than the machine has), at most 8.
size_t DefaultEventLoops();

}  // namespace sso::platform::http
