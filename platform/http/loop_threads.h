// The threads that run the server's event loops and its request handlers.
//
// There are `base` event loops (io_contexts, one per core normally), each
// run by one thread at a time; connections are spread over them when they
// are accepted. A loop never wakes a second thread for its ready work, so
// a lightly loaded server does not hand the loop back and forth between
// threads. A request's handler runs on the thread that read the request,
// so the common path hands nothing to another thread and wakes nobody:
// entering and leaving a handler touch only the thread's own state.
//
// Handlers submitted to a loop run one after another, normally on the
// thread that read their requests. When one blocks, the loop's other
// pending handlers wait until the loop has looked for I/O once more, so
// that requests that became ready meanwhile are read first (and those for
// handlers that never block, answered at once) rather than waiting behind
// every hand-off below.
//
// While a loop's handlers block (one entered a blocking section, and none
// has finished without one since), the loop hands each submitted handler
// to a helper rather than running it: the thread running the loop keeps
// it, and the handlers wait in parallel, instead of the loop going from
// thread to thread, one wake-up after another, as each blocks. The first
// handler that finishes without blocking ends this. Helpers are threads of
// their own (parked when idle, started when none is, exiting like spares
// below), and run only such handlers: a helper's sections hand nothing off,
// and the completions it posts to the loop (Post) are run by the loop's
// runner. A helper runs at a lower priority (SCHED_BATCH, and a higher
// nice value), so that a runner woken for ready I/O neither waits behind
// the helpers on its core nor is preempted by one it wakes; as an
// unprivileged thread cannot raise its priority again, a helper never
// becomes a runner, unless at the thread cap no other thread is left. A
// handed-over handler counts as blocked from the hand-over, against the
// cap below, since the loop cannot have its thread.
//
// A thread inside a handler that does not block still counts as its loop's
// runner, as it returns to the loop soon. A handler that waits on
// something outside the process holds a platform::BlockingScope, and each
// loop thread installs BlockingHooks for it: entering the section, the
// thread stops counting as a runner and wakes a parked spare to take over
// its loop. Spares are started ahead of need (one is kept parked at all
// times, others are those that parked recently), so the hand-off is a
// wake-up, not a thread creation. Leaving the section, the thread finishes
// its handler and then parks if its loop has a runner again. So each loop
// keeps one runner and blocked threads do not count against it.
//
// The watcher is a safety net for handlers that block without saying so: a
// thread that has been inside one handler, outside any section, for
// `stuck_after` (tens of milliseconds, long next to a handler that does not
// block, and next to the time a handler is merely preempted on a busy core)
// is taken as blocked and handed off as above. It polls only while handlers
// run; idle, it sleeps until the next handler starts. A spare or a helper
// that has been parked for `surplus_exit` exits (a thread that parks goes
// on top and is woken first, so under load the surplus ones at the bottom
// still age out), but one spare stays.
//
// `max_threads` bounds the threads in all. Every runner may be inside a
// handler that is about to block, so a handler starts only while that many
// replacements could still be found; past that, complete requests wait in
// a queue (the loops keep serving I/O) and run as blocked handlers finish.
// Handlers that never block (operational pages) may skip the queue: see
// RunHandler. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace sso::platform::http {

struct LoopThreadsOptions {
  // Event loops, each with one thread running it; 0 is taken as 1.
  size_t base = 1;
  // Threads in all: runners, threads blocked in handlers, parked spares.
  // Raised to at least twice `base`.
  size_t max_threads = 256;
  // How long a spare stays parked, unused, before it exits.
  std::chrono::steady_clock::duration surplus_exit = std::chrono::seconds(10);
  // How long a handler may run outside a blocking section before the
  // watcher takes its thread as blocked.
  std::chrono::steady_clock::duration stuck_after = std::chrono::milliseconds(20);
};

// A snapshot; the parts need not add up, as threads move between them.
struct LoopThreadsStats {
  size_t base = 0;      // event loops, and runners kept
  size_t threads = 0;   // alive, in all
  size_t running = 0;   // running a loop, or a handler that has not blocked
  size_t blocked = 0;   // inside a blocking section, taken as blocked by the watcher, or a helper's
  size_t spare = 0;     // parked: spares and helpers
  size_t handlers = 0;  // handlers running now, blocked or not
  size_t queued = 0;    // complete requests waiting for a thread
  uint64_t handoffs = 0;  // times a spare was woken, or a thread started, to run the loop
  uint64_t handed_over = 0;  // handlers run by a helper, as the ones before them blocked
};

class LoopThreads {
 public:
  // Threads do not start before Start. The event loops are kept from
  // running out of work until Stop, and live as long as this object.
  explicit LoopThreads(LoopThreadsOptions options);
  // Stop.
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void Start();
  // Stops the event loops and joins every thread; running handlers finish
  // first. Handlers still waiting for a thread, or submitted and not yet
  // run, and completions posted and not yet run, are destroyed unrun.
  void Stop();

  size_t Loops() const { return loops_.size(); }
  boost::asio::io_context& Context(size_t i) { return *loops_[i]; }
  // The loop for a new connection: each in turn.
  boost::asio::io_context& NextContext() {
    return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

  // Runs `handler` soon on a thread running loop `loop` (the calling thread,
  // when it runs that loop, once its current completion handler returns),
  // after the handlers submitted to that loop before it; through RunHandler.
  void Submit(size_t loop, std::move_only_function<void()> handler, bool unqueued = false);

  // Runs `completion` soon on a thread running loop `loop`, as one of its
  // completion handlers. For threads outside the loop (helpers): while some
  // wait to run, the loop holds one op for them all, so helpers finishing
  // together do not each take the loop's queue lock and wake its runner.
  void Post(size_t loop, std::move_only_function<void()> completion);

  // Runs `handler` on the calling thread, which must be one of ours running
  // an event loop (that is, inside a completion handler of a loop), or
  // queues it while no more handlers may start. An `unqueued` handler runs
  // at once even then: it must not block, or the loop may lose a runner.
  template <class F>
  void RunHandler(F&& handler, bool unqueued = false) {
    if (!Enter(unqueued)) return Queue(std::forward<F>(handler));
    struct Leave {
      LoopThreads* threads;
      ~Leave() { threads->Leave(); }
    } leave{this};
    handler();
  }

  LoopThreadsStats Stats() const;

 private:
  struct Worker;
  // A loop's submitted handlers.
  struct Pending {
    std::mutex mu;
    std::deque<std::pair<std::move_only_function<void()>, bool>> handlers;  // GUARDED_BY(mu); with `unqueued`
    // The Drain op that may run them; others queued in the loop are stale.
    uint64_t gen = 0;        // GUARDED_BY(mu)
    bool scheduled = false;  // GUARDED_BY(mu); a Drain op of `gen` is queued or running
    // One of them entered a blocking section, and none has finished
    // without one since: the next ones go to helpers.
    std::atomic<bool> blocking{false};
  };
  // Completions posted to a loop from outside it.
  struct Posted {
    std::mutex mu;
    std::vector<std::move_only_function<void()>> completions;  // GUARDED_BY(mu)
    bool scheduled = false;  // GUARDED_BY(mu); the op that runs them is queued
  };
  // The calling thread's, when it is a loop thread (of any LoopThreads).
  static thread_local Worker* current_;

  // Marks the calling thread as inside a handler; false, marking nothing,
  // when the handler must wait in the queue.
  bool Enter(bool unqueued);
  // Marks it out again; after a blocking section, or when the watcher took
  // the thread as blocked, runs queued handlers and decides whether the
  // thread parks.
  void Leave();
  void Queue(std::move_only_function<void()> handler);
  // Section hooks of the calling thread, `w`.
  void EnterBlocking(Worker& w) noexcept;
  void LeaveBlocking(Worker& w) noexcept;
  // The slow path of Leave, also taken after a section outside a handler.
  void Settle(Worker& w, bool was_taken_as_blocked);
  // Loop `loop` lost its runner: takes a spare off parked_ (returned, to be
  // woken once the lock is dropped) or starts a thread to run it (at the
  // cap, takes a parked helper); then makes sure a spare is parked for the
  // next time. REQUIRES(mu_).
  Worker* Promote(size_t loop);
  enum class Role { kRunner, kSpare, kHelper };
  // A thread to run `loop`, a parked spare, or a helper running `*task`
  // (taken only when the thread starts). REQUIRES(mu_). False when no
  // thread could be started.
  bool StartThread(Role role, size_t loop = 0, std::move_only_function<void()>* task = nullptr);
  std::vector<Worker*>& ParkedList(const Worker& w);  // REQUIRES(mu_)
  bool MayStartHandler() const {
    return blocked_.load(std::memory_order_relaxed) <= most_blocked_;
  }
  void Run(Worker* w);
  // Runs `loop`'s submitted handlers while `gen` is current.
  void Drain(size_t loop, uint64_t gen);
  // The thread running `loop`'s Drain is blocked in one of its handlers:
  // the rest are run by a fresh Drain op, queued behind the loop's poll for
  // I/O.
  void Redrain(size_t loop);
  // Runs what was posted to `loop`.
  void RunPosted(size_t loop);
  void RedrainNoexcept(size_t loop) noexcept;
  // Hands `handler` to a parked helper (`wake`, to be woken once the lock
  // is dropped) or to a helper started for it (`wake` null); false,
  // leaving `handler`, when no thread may start.
  bool HandOver(size_t loop, std::move_only_function<void()>& handler, Worker*& wake);
  // Runs the handler handed to `w`, then parks it; false when it should exit.
  bool RunTask(Worker& w);
  // Parks `w`, pushed on its parked list already, until it is woken to
  // run a loop or a handler (true) or should exit.
  bool Park(Worker& w);
  void Exit(Worker* w);
  void Watch();
  void WakeWatcher();

  const LoopThreadsOptions options_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_loop_{0};
  std::vector<std::unique_ptr<Pending>> pending_;  // per loop
  std::vector<std::unique_ptr<Posted>> posted_;    // per loop
  // Most blocked threads at which a handler may still start: should every
  // runner then block, `base` replacements remain possible.
  const size_t most_blocked_;

  // Read without the lock on every handler; written under it.
  std::atomic<size_t> blocked_{0};
  std::atomic<bool> watcher_asleep_{false};

  mutable std::mutex mu_;
  std::condition_variable exit_cv_;                      // a thread exited
  std::condition_variable watch_cv_;                     // the watcher is wanted, or Stop began
  bool stopping_ = false;                                // GUARDED_BY(mu_)
  bool started_ = false;                                 // GUARDED_BY(mu_)
  size_t threads_ = 0;                                   // GUARDED_BY(mu_); alive
  size_t running_ = 0;                                   // GUARDED_BY(mu_); see Stats
  std::vector<size_t> runners_;                          // GUARDED_BY(mu_); per loop
  uint64_t handoffs_ = 0;                                // GUARDED_BY(mu_)
  uint64_t handed_over_ = 0;                             // GUARDED_BY(mu_)
  std::vector<Worker*> parked_;                          // GUARDED_BY(mu_); spares, last parked on top
  std::vector<Worker*> parked_helpers_;                  // GUARDED_BY(mu_); likewise
  std::vector<std::unique_ptr<Worker>> workers_;         // GUARDED_BY(mu_)
  std::deque<std::move_only_function<void()>> waiting_;  // GUARDED_BY(mu_)
  std::thread finished_;                                 // GUARDED_BY(mu_); the last to exit, to join
  std::thread watcher_;
};

}  // namespace sso::platform::http
