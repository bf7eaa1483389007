#include "platform/http/loop_threads.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include "platform/core/blocking.h"
#include "platform/core/log.h"

namespace sso::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// A worker's state word: the sequence number of its current handler above
// these bits, so that the watcher tells one long handler from many short
// ones.
constexpr uint64_t kInHandler = 1;  // inside a handler
constexpr uint64_t kWatched = 2;    // and outside any blocking section
constexpr uint64_t kTaken = 4;      // which the watcher took as blocked
constexpr int kSeqShift = 3;

// Spares kept parked however long they go unused.
constexpr size_t kKeptSpares = 1;

// Polls in a row with no handler running after which the watcher sleeps
// until a handler starts.
constexpr int kQuietPolls = 64;

// A parked thread's wake-up: a futex word. Not a std::binary_semaphore:
// libstdc++'s spins on sched_yield before it sleeps, which on a busy core
// hands the core to whoever else is runnable, once or twice per hand-off.
// Nor a mutex and condition variable, whose waker and waiter meet on the
// mutex once more after every wake-up.
class Wakeup {
 public:
  // The waiter may destroy this as soon as it sees the word set, before
  // the wake-up call below is made: that call then only names an address
  // the kernel finds no waiter on.
  void Release() {
    word_.store(1, std::memory_order_release);
    Futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
  bool WaitFor(Clock::duration timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      if (word_.exchange(0, std::memory_order_acquire) != 0) return true;
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
      Futex(FUTEX_WAIT_PRIVATE, 0, &ts);
    }
  }
  void Wait() {
    while (word_.exchange(0, std::memory_order_acquire) == 0) Futex(FUTEX_WAIT_PRIVATE, 0, nullptr);
  }

 private:
  // Interrupted, timed out, or the word already set: the callers look again.
  void Futex(int op, uint32_t value, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, value, timeout, nullptr, 0);
  }

  std::atomic<uint32_t> word_{0};
};

// How much lower a helper's priority is than the process's: nice +12
// weighs it at a fifteenth of a loop thread's share of a busy core. At the
// same weight, a loop thread woken for ready I/O waits behind the bursts of
// every helper on its core, as it has had more than its share in its
// longer runs: half a millisecond to several on a saturated core. Less
// than +12 leaves that wait at a millisecond or two behind a few dozen
// runnable helpers; more slows the helpers' own handlers.
constexpr int kHelperNice = 12;

// Makes the calling thread a helper, for good: SCHED_BATCH, so that waking
// it does not preempt the thread running the loop, and kHelperNice lower.
// An unprivileged thread cannot raise its priority again, which is why a
// helper stays one. A class an operator chose (other than SCHED_OTHER)
// stays, and a refusal is harmless: the helper runs as it was.
void LowerToHelperPriority() {
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) return;
  sched_param none{};
  (void)sched_setscheduler(0, SCHED_BATCH, &none);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice + kHelperNice, 19));
}

}  // namespace

struct LoopThreads::Worker final : platform::BlockingHooks {
  explicit Worker(LoopThreads& o) : owner(o) {}

  void EnterBlocking() noexcept override { owner.EnterBlocking(*this); }
  void LeaveBlocking() noexcept override { owner.LeaveBlocking(*this); }

  void StartHandler() {
    // Sequentially consistent, against the watcher going to sleep: either
    // it sees this handler, or this thread sees it asleep.
    state.store((++seq << kSeqShift) | kInHandler | kWatched, std::memory_order_seq_cst);
  }

  LoopThreads& owner;
  std::thread thread;  // GUARDED_BY(owner.mu_)
  // A helper runs handed-over handlers, at a lower priority, and runs a
  // loop only when no other thread can; set before the thread starts.
  bool helper = false;
  // The loop it runs, or last ran, and whether it runs that loop (or only
  // the handler in `task`, handed over when the one before it blocked):
  // written under mu_ while the thread is parked (or not started), read by
  // the thread itself.
  size_t loop = 0;
  bool runner = true;
  std::move_only_function<void()> task;
  // Written by the thread itself, and by the watcher (kTaken) under mu_.
  alignas(64) std::atomic<uint64_t> state{0};
  Wakeup wake;
  // The thread's own.
  uint64_t seq = 0;
  bool settle = false;  // left a section: Settle before going on
  bool handed_over = false;  // running a handed-over handler (RunTask)
  // Inside Drain: its loop's submitted handlers wait for this thread. Read
  // by the watcher.
  std::atomic<bool> draining{false};
  bool park = false;    // on a parked list: park once back in Run
  bool unqueued = false;  // its handler may not block
  // The watcher's, under mu_.
  uint64_t watched = 0;
  Clock::time_point watched_since;
};

thread_local LoopThreads::Worker* LoopThreads::current_ = nullptr;

LoopThreads::LoopThreads(LoopThreadsOptions options)
    : options_([&] {
        options.base = std::max<size_t>(options.base, 1);
        options.max_threads = std::max(options.max_threads, 2 * options.base);
        return options;
      }()),
      most_blocked_(options_.max_threads - 2 * options_.base),
      runners_(options_.base, 0) {
  for (size_t i = 0; i < options_.base; ++i) {
    // The default concurrency hint: with a hint of 1 asio keeps work posted
    // from a loop thread on that thread's own queue, where a thread blocked
    // in a handler would hold it back from the spare that took its loop.
    loops_.push_back(std::make_unique<boost::asio::io_context>());
    work_.emplace_back(loops_.back()->get_executor());
    pending_.push_back(std::make_unique<Pending>());
    posted_.push_back(std::make_unique<Posted>());
  }
}

LoopThreads::~LoopThreads() { Stop(); }

void LoopThreads::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || started_) return;
  started_ = true;
  for (size_t i = 0; i < options_.base; ++i) StartThread(Role::kRunner, i);
  for (size_t i = 0; i < kKeptSpares; ++i) StartThread(Role::kSpare);
  watcher_ = std::thread([this] { Watch(); });
}

bool LoopThreads::StartThread(Role role, size_t loop, std::move_only_function<void()>* task) {
  auto w = std::make_unique<Worker>(*this);
  Worker* p = w.get();
  w->park = role == Role::kSpare;
  w->loop = loop;
  w->runner = role == Role::kRunner;
  w->helper = role == Role::kHelper;
  if (task) w->task = std::move(*task);
  try {
    // Under the lock, so the thread is stored before it can exit.
    w->thread = std::thread([this, p] { Run(p); });
  } catch (const std::system_error& e) {
    Logf("http: cannot start a loop thread: {}", e.what());
    if (task) *task = std::move(w->task);
    return false;
  }
  workers_.push_back(std::move(w));
  ++threads_;
  switch (role) {
    case Role::kRunner:
      ++runners_[loop];
      ++running_;
      break;
    case Role::kHelper:  // counted by HandOver
      break;
    case Role::kSpare:
      parked_.push_back(p);
      break;
  }
  return true;
}

LoopThreads::Worker* LoopThreads::Promote(size_t loop) {
  if (stopping_) return nullptr;
  Worker* spare = nullptr;
  if (!parked_.empty()) {
    spare = parked_.back();
    parked_.pop_back();
  } else if (threads_ < options_.max_threads && StartThread(Role::kRunner, loop)) {
    ++handoffs_;
  } else if (!parked_helpers_.empty()) {
    // At the cap, a helper rather than no runner at all.
    spare = parked_helpers_.back();
    parked_helpers_.pop_back();
  }
  if (spare) {
    spare->loop = loop;
    spare->runner = true;
    ++running_;
    ++runners_[loop];
    ++handoffs_;
  }
  if (parked_.empty() && threads_ < options_.max_threads) StartThread(Role::kSpare);
  return spare;
}

void LoopThreads::Run(Worker* w) {
  current_ = w;
  platform::SetThreadBlockingHooks(w);
  if (w->helper) LowerToHelperPriority();
  for (;;) {
    if (w->park) {
      w->park = false;
      if (!Park(*w)) break;
    }
    if (w->task) {
      if (!RunTask(*w)) break;
      continue;
    }
    boost::asio::io_context& ioc = *loops_[w->loop];
    size_t ran = 0;
    try {
      ran = ioc.run_one();
    } catch (const std::exception& e) {
      // A completion handler threw; the loop carries on without it.
      Logf("http: loop thread: {}", e.what());
      ran = 1;
    } catch (...) {
      Logf("http: loop thread: unknown exception");
      ran = 1;
    }
    if (w->settle) Settle(*w, false);
    if (ran == 0 || ioc.stopped()) {
      // Parked meanwhile: a wake-up on its way must find this thread.
      if (w->park) Park(*w);
      break;
    }
    // What this thread deferred during that completion is queued now, with
    // no thread woken for it (asio counts on the thread to run it next):
    // wake the loop's runner before parking.
    if (w->park) boost::asio::post(ioc, [] {});
  }
  platform::SetThreadBlockingHooks(nullptr);
  current_ = nullptr;
  Exit(w);
}

std::vector<LoopThreads::Worker*>& LoopThreads::ParkedList(const Worker& w) {
  return w.helper ? parked_helpers_ : parked_;
}

bool LoopThreads::Park(Worker& w) {
  for (;;) {
    // Woken to run the loop, or by Stop: then the loop is stopped and
    // the thread leaves it at once.
    if (w.wake.WaitFor(options_.surplus_exit)) return true;
    std::unique_lock lock(mu_);
    std::vector<Worker*>& parked = ParkedList(w);
    auto it = std::find(parked.begin(), parked.end(), &w);
    if (it == parked.end()) {
      // Woken just as the wait ended (or Stop began): the release is on
      // its way, and must find this thread still there.
      lock.unlock();
      w.wake.Wait();
      return true;
    }
    if (w.helper || parked.size() > kKeptSpares) {
      parked.erase(it);
      return false;
    }
  }
}

void LoopThreads::Exit(Worker* w) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(workers_.begin(), workers_.end(), [w](const auto& p) { return p.get() == w; });
    std::unique_ptr<Worker> mine = std::move(*it);
    workers_.erase(it);
    std::erase(ParkedList(*w), w);
    // Each exiting thread joins the one before it; Stop joins the last.
    // Nothing of this object is touched once the lock is released.
    previous = std::exchange(finished_, std::move(mine->thread));
    --threads_;
    exit_cv_.notify_all();
  }
  if (previous.joinable()) previous.join();
}

void LoopThreads::Submit(size_t loop, std::move_only_function<void()> handler, bool unqueued) {
  Pending& p = *pending_[loop];
  uint64_t gen;
  {
    std::lock_guard lock(p.mu);
    p.handlers.emplace_back(std::move(handler), unqueued);
    if (p.scheduled) return;
    p.scheduled = true;
    gen = p.gen;
  }
  // `defer` queues it on this thread's own queue, run after the completion
  // handler it is in, rather than waking another thread.
  boost::asio::defer(*loops_[loop], [this, loop, gen] { Drain(loop, gen); });
}

void LoopThreads::Drain(size_t loop, uint64_t gen) {
  Pending& p = *pending_[loop];
  Worker* w = current_;
  if (w != nullptr && &w->owner != this) w = nullptr;
  struct Mark {
    Worker* w;
    explicit Mark(Worker* w) : w(w) {
      if (w) w->draining.store(true, std::memory_order_relaxed);
    }
    ~Mark() {
      if (w) w->draining.store(false, std::memory_order_relaxed);
    }
  } mark(w);
  for (;;) {
    std::move_only_function<void()> handler;
    bool unqueued;
    {
      std::lock_guard lock(p.mu);
      if (p.gen != gen) return;
      if (p.handlers.empty()) {
        p.scheduled = false;
        return;
      }
      handler = std::move(p.handlers.front().first);
      unqueued = p.handlers.front().second;
      p.handlers.pop_front();
    }
    // While the loop's handlers block, each goes to a helper rather than
    // taking this thread, and with it the loop, along.
    if (!unqueued && p.blocking.load(std::memory_order_relaxed)) {
      Worker* wake;
      if (HandOver(loop, handler, wake)) {
        if (wake) wake->wake.Release();
        continue;
      }
    }
    RunHandler(std::move(handler), unqueued);
  }
}

void LoopThreads::Redrain(size_t loop) {
  Pending& p = *pending_[loop];
  uint64_t gen;
  {
    std::lock_guard lock(p.mu);
    gen = ++p.gen;
    if (p.handlers.empty()) {
      p.scheduled = false;
      return;
    }
    p.scheduled = true;
  }
  // `post`, not `defer`: behind the loop's poll for I/O.
  boost::asio::post(*loops_[loop], [this, loop, gen] { Drain(loop, gen); });
}

void LoopThreads::Post(size_t loop, std::move_only_function<void()> completion) {
  Posted& p = *posted_[loop];
  {
    std::lock_guard lock(p.mu);
    p.completions.push_back(std::move(completion));
    if (p.scheduled) return;
    p.scheduled = true;
  }
  boost::asio::post(*loops_[loop], [this, loop] { RunPosted(loop); });
}

void LoopThreads::RunPosted(size_t loop) {
  Posted& p = *posted_[loop];
  std::vector<std::move_only_function<void()>> completions;
  {
    std::lock_guard lock(p.mu);
    completions.swap(p.completions);
    p.scheduled = false;
  }
  for (auto& completion : completions) {
    try {
      completion();
    } catch (const std::exception& e) {
      // As for any completion handler: the loop carries on without it.
      Logf("http: loop thread: {}", e.what());
    }
  }
}

bool LoopThreads::Enter(bool unqueued) {
  if (!unqueued && !MayStartHandler()) return false;
  Worker* w = current_;
  if (w == nullptr || &w->owner != this) return true;
  w->unqueued = unqueued;
  w->StartHandler();
  if (watcher_asleep_.load(std::memory_order_seq_cst)) WakeWatcher();
  return true;
}

void LoopThreads::Leave() {
  Worker* w = current_;
  if (w == nullptr || &w->owner != this) return;
  uint64_t was = w->state.exchange(0, std::memory_order_relaxed);
  if ((was & kTaken) || w->settle) return Settle(*w, (was & kTaken) != 0);
  // A handler that did not block: the loop's next ones may run on its runner.
  if (!w->unqueued) {
    std::atomic<bool>& blocking = pending_[w->loop]->blocking;
    if (blocking.load(std::memory_order_relaxed)) blocking.store(false, std::memory_order_relaxed);
  }
}

void LoopThreads::Settle(Worker& w, bool was_taken_as_blocked) {
  std::unique_lock lock(mu_);
  for (;;) {
    w.settle = false;
    if (was_taken_as_blocked) {
      blocked_.fetch_sub(1, std::memory_order_relaxed);
      ++running_;
      if (w.runner) ++runners_[w.loop];
    }
    // A blocked handler has finished: the queued ones may start.
    if (waiting_.empty() || stopping_ || !MayStartHandler()) break;
    auto handler = std::move(waiting_.front());
    waiting_.pop_front();
    w.unqueued = false;
    w.StartHandler();
    lock.unlock();
    if (watcher_asleep_.load(std::memory_order_seq_cst)) WakeWatcher();
    try {
      handler();
    } catch (...) {
      Logf("http: queued handler threw");
    }
    handler = nullptr;  // release what it held before taking the lock again
    was_taken_as_blocked = (w.state.exchange(0, std::memory_order_relaxed) & kTaken) != 0;
    lock.lock();
  }
  // Its loop has another runner now that this thread is back (or it ran a
  // handed-over handler only): it parks, on top, to be woken first.
  if (!stopping_ && (!w.runner || runners_[w.loop] > 1)) {
    --running_;
    if (w.runner) --runners_[w.loop];
    ParkedList(w).push_back(&w);
    w.park = true;
  }
}

bool LoopThreads::HandOver(size_t loop, std::move_only_function<void()>& handler, Worker*& wake) {
  std::lock_guard lock(mu_);
  // Gated as a handler starting on a runner is, and counted as blocked
  // from here: the helper holds a thread the loop cannot have.
  if (stopping_ || !MayStartHandler()) return false;
  wake = nullptr;
  if (!parked_helpers_.empty()) {
    wake = parked_helpers_.back();
    parked_helpers_.pop_back();
    wake->loop = loop;
    wake->runner = false;
    wake->task = std::move(handler);
  } else if (threads_ >= options_.max_threads || !StartThread(Role::kHelper, loop, &handler)) {
    return false;
  }
  blocked_.fetch_add(1, std::memory_order_relaxed);
  ++handed_over_;
  return true;
}

bool LoopThreads::RunTask(Worker& w) {
  // Taken off the worker first: once parked (by Settle) it may be handed
  // the next one.
  std::move_only_function<void()> task = std::move(w.task);
  w.task = nullptr;
  // Counted as blocked since HandOver, so its sections count nothing; and
  // out of the watcher's sight, as the loop does not wait for it.
  w.handed_over = true;
  w.settle = false;
  w.state.store((++w.seq << kSeqShift) | kInHandler, std::memory_order_relaxed);
  try {
    task();
  } catch (...) {
    Logf("http: handed-over handler threw");
  }
  task = nullptr;  // release what it held before taking the lock
  w.state.store(0, std::memory_order_relaxed);
  w.handed_over = false;
  // One that did not block: the loop's next ones may run on its runner.
  if (!w.settle) pending_[w.loop]->blocking.store(false, std::memory_order_relaxed);
  Settle(w, /*was_taken_as_blocked=*/true);
  return w.park;  // not parked only when stopping
}

void LoopThreads::Queue(std::move_only_function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!MayStartHandler()) {
      waiting_.push_back(std::move(handler));
      return;
    }
  }
  // A blocked handler finished since Enter looked: run it here after all.
  RunHandler(std::move(handler));
}

void LoopThreads::EnterBlocking(Worker& w) noexcept {
  if (w.handed_over) {
    pending_[w.loop]->blocking.store(true, std::memory_order_relaxed);
    return;
  }
  Worker* spare = nullptr;
  {
    std::lock_guard lock(mu_);
    uint64_t was = w.state.load(std::memory_order_relaxed);
    // Out of the watcher's sight while in the section.
    w.state.store(was & ~(kWatched | kTaken), std::memory_order_relaxed);
    if (!(was & kTaken)) {
      --running_;
      blocked_.fetch_add(1, std::memory_order_relaxed);
      if (w.runner && --runners_[w.loop] == 0) spare = Promote(w.loop);
    }
    if ((was & kInHandler) && !w.unqueued) pending_[w.loop]->blocking.store(true, std::memory_order_relaxed);
  }
  // The loop's other submitted handlers do not wait for this one. Queued
  // before the spare wakes, so that it finds the op at once.
  if (w.draining.load(std::memory_order_relaxed)) RedrainNoexcept(w.loop);
  if (spare) spare->wake.Release();
}

void LoopThreads::RedrainNoexcept(size_t loop) noexcept {
  try {
    Redrain(loop);
  } catch (const std::exception& e) {
    // Out of memory for the op: the handlers run when this one ends.
    Logf("http: loop thread: {}", e.what());
  }
}

void LoopThreads::LeaveBlocking(Worker& w) noexcept {
  if (w.handed_over) {
    w.settle = true;
    return;
  }
  {
    std::lock_guard lock(mu_);
    blocked_.fetch_sub(1, std::memory_order_relaxed);
    ++running_;
    if (w.runner) ++runners_[w.loop];
    w.settle = true;
    // Watched again, as a fresh handler: the time in the section does not
    // count against it.
    if (!(w.state.load(std::memory_order_relaxed) & kInHandler)) return;
    w.StartHandler();
  }
  if (watcher_asleep_.load(std::memory_order_seq_cst)) WakeWatcher();
}

void LoopThreads::WakeWatcher() {
  {
    std::lock_guard lock(mu_);
    if (!watcher_asleep_.load(std::memory_order_relaxed)) return;
    watcher_asleep_.store(false, std::memory_order_relaxed);
  }
  watch_cv_.notify_one();
}

void LoopThreads::Watch() {
  const Clock::duration period = std::max<Clock::duration>(options_.stuck_after / 4, std::chrono::milliseconds(1));
  int quiet = 0;
  std::vector<Worker*> wake;
  std::vector<size_t> lost;  // loops whose submitted handlers wait for a taken thread
  std::unique_lock lock(mu_);
  while (!stopping_) {
    watch_cv_.wait_for(lock, period, [this] { return stopping_; });
    if (stopping_) break;
    Clock::time_point now = Clock::now();
    bool active = false;
    // By index: Promote may add workers.
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker* w = workers_[i].get();
      uint64_t s = w->state.load(std::memory_order_relaxed);
      if (s != w->watched) {
        w->watched = s;
        w->watched_since = now;
        active = true;
        continue;
      }
      if (s & kInHandler) active = true;
      if (!(s & kWatched) || (s & kTaken) || now - w->watched_since < options_.stuck_after) continue;
      // One handler for all this time, outside any section: blocked without
      // saying so, most likely. Fails if the handler has just finished.
      if (!w->state.compare_exchange_strong(s, s | kTaken, std::memory_order_relaxed)) continue;
      w->watched = s | kTaken;
      --running_;
      blocked_.fetch_add(1, std::memory_order_relaxed);
      if (w->draining.load(std::memory_order_relaxed)) lost.push_back(w->loop);
      if (w->runner && --runners_[w->loop] == 0) {
        if (Worker* spare = Promote(w->loop)) wake.push_back(spare);
      }
    }
    if (!wake.empty() || !lost.empty()) {
      lock.unlock();
      for (size_t loop : lost) RedrainNoexcept(loop);
      for (Worker* spare : wake) spare->wake.Release();
      wake.clear();
      lost.clear();
      lock.lock();
      continue;
    }
    quiet = active ? 0 : quiet + 1;
    if (quiet < kQuietPolls) continue;
    // Asleep first, then a last look, so that a handler starting meanwhile
    // is either seen here or wakes us.
    watcher_asleep_.store(true, std::memory_order_seq_cst);
    bool running = std::any_of(workers_.begin(), workers_.end(), [](const auto& w) {
      return (w->state.load(std::memory_order_seq_cst) & kWatched) != 0;
    });
    if (!running) watch_cv_.wait(lock, [this] { return stopping_ || !watcher_asleep_.load(std::memory_order_relaxed); });
    watcher_asleep_.store(false, std::memory_order_relaxed);
    quiet = 0;
  }
}

void LoopThreads::Stop() {
  std::thread finished;
  std::deque<std::move_only_function<void()>> waiting;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& loop : loops_) loop->stop();
    for (auto* parked : {&parked_, &parked_helpers_}) {
      for (Worker* w : *parked) w->wake.Release();
      parked->clear();
    }
    watch_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    finished = std::move(finished_);
    waiting.swap(waiting_);
  }
  for (auto& p : pending_) {
    std::deque<std::pair<std::move_only_function<void()>, bool>> unrun;
    {
      std::lock_guard lock(p->mu);
      unrun.swap(p->handlers);
      p->scheduled = false;
    }
  }
  for (auto& p : posted_) {
    std::vector<std::move_only_function<void()>> unrun;
    {
      std::lock_guard lock(p->mu);
      unrun.swap(p->completions);
      p->scheduled = false;
    }
  }
  if (watcher_.joinable()) watcher_.join();
  if (finished.joinable()) finished.join();
}

LoopThreadsStats LoopThreads::Stats() const {
  std::lock_guard lock(mu_);
  LoopThreadsStats s;
  s.base = options_.base;
  s.threads = threads_;
  s.running = running_;
  s.blocked = blocked_.load(std::memory_order_relaxed);
  s.spare = parked_.size() + parked_helpers_.size();
  s.queued = waiting_.size();
  s.handoffs = handoffs_;
  s.handed_over = handed_over_;
  for (const auto& w : workers_) {
    if (w->state.load(std::memory_order_relaxed) & kInHandler) ++s.handlers;
  }
  return s;
}

}  // namespace sso::platform::http
