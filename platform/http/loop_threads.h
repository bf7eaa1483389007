// The threads that run the server's event loop and its request handlers.
//
// A request's handler runs on the thread that read the request, so the
// common path hands nothing to another thread and wakes nobody. There are
// `min_threads` such threads (one per available core, normally).
//
// Handlers may block (on the auth server, the key store), and a thread
// inside a handler does not run the event loop. So one more thread, the
// watcher, looks out for the moment when every loop thread is inside a
// handler and none of them has finished one for `kStuckAfter`: they may
// all be blocked, and it starts another loop thread. (Starting one the
// moment the last free thread enters a handler would also cover the
// blocked case, but on a busy core it mostly fires for handlers that are
// merely preempted, and the extra runnable threads then take turns on the
// core and stretch every request's latency.) A thread beyond `min_threads`
// that has had nothing to do for `idle_exit` leaves.
//
// At most `max_handlers` handlers run at once; past that a handler waits
// for a thread to leave its handler, while the loop keeps serving I/O.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace sso::platform::http {

class LoopThreads {
 public:
  // How long every loop thread may be inside a handler, none finishing,
  // before the watcher starts another: long next to a handler that does
  // not block (tens of microseconds), short next to the latency allowed.
  static constexpr std::chrono::milliseconds kStuckAfter{1};

  // Threads do not start before Start. `ioc` must outlive this object and
  // be kept from running out of work until Stop.
  LoopThreads(boost::asio::io_context& ioc, size_t min_threads, size_t max_handlers,
              std::chrono::steady_clock::duration idle_exit);
  // Stop.
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void Start();
  // Stops the event loop and joins every thread; running handlers finish
  // first. Handlers still waiting for a thread are destroyed unrun.
  void Stop();

  // Runs `handler` on the calling thread, which must be one of ours running
  // the event loop (that is, inside a completion handler of `ioc`), or
  // queues it when `max_handlers` are running already.
  template <class F>
  void RunHandler(F&& handler) {
    if (!Enter()) return Queue(std::forward<F>(handler));
    struct Leave {
      LoopThreads* threads;
      ~Leave() { threads->Leave(); }
    } leave{this};
    handler();
  }

  // Loop threads alive, and those inside a handler now.
  size_t Threads() const;
  size_t Busy() const;

 private:
  // Counts the calling thread as busy (false, counting nothing, at the
  // cap), and has the watcher look when no other thread is free.
  bool Enter();
  // Runs the handlers queued at the cap, then counts the thread free again.
  void Leave();
  void Queue(std::move_only_function<void()> handler);
  void StartThread();  // REQUIRES(mu_)
  void Loop();
  void Watch();

  boost::asio::io_context& ioc_;
  const size_t min_threads_;
  const size_t max_handlers_;
  const std::chrono::steady_clock::duration idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable exit_cv_;                           // a thread exited
  std::condition_variable watch_cv_;                          // no thread is free, or Stop began
  size_t threads_ = 0;                                        // GUARDED_BY(mu_)
  size_t busy_ = 0;                                           // GUARDED_BY(mu_)
  uint64_t handled_ = 0;                                      // GUARDED_BY(mu_); handlers finished
  bool watcher_asleep_ = false;                               // GUARDED_BY(mu_)
  bool stopping_ = false;                                     // GUARDED_BY(mu_)
  std::thread watcher_;
  std::deque<std::move_only_function<void()>> waiting_;       // GUARDED_BY(mu_)
  std::unordered_map<std::thread::id, std::thread> running_;  // GUARDED_BY(mu_)
  std::vector<std::thread> finished_;                         // GUARDED_BY(mu_); to be joined
};

}  // namespace sso::platform::http
