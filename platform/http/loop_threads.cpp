#include "platform/http/loop_threads.h"

#include <algorithm>

namespace sso::platform::http {

LoopThreads::LoopThreads(boost::asio::io_context& ioc, size_t min_threads, size_t max_handlers,
                         std::chrono::steady_clock::duration idle_exit)
    : ioc_(ioc),
      min_threads_(min_threads == 0 ? 1 : min_threads),
      max_handlers_(max_handlers == 0 ? 1 : max_handlers),
      idle_exit_(idle_exit) {}

LoopThreads::~LoopThreads() { Stop(); }

void LoopThreads::Start() {
  std::lock_guard lock(mu_);
  if (stopping_ || watcher_.joinable()) return;
  while (threads_ < min_threads_) StartThread();
  watcher_ = std::thread([this] { Watch(); });
}

void LoopThreads::Watch() {
  const size_t most_threads = std::max(min_threads_, max_handlers_ + 1);
  size_t grow = 1;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (busy_ < threads_) {
      grow = 1;
      // Until Enter finds no thread free (and clears the flag), even if
      // that handler has finished by the time we look.
      watcher_asleep_ = true;
      watch_cv_.wait(lock, [this] { return stopping_ || !watcher_asleep_; });
      continue;
    }
    uint64_t handled = handled_;
    watch_cv_.wait_for(lock, kStuckAfter, [this] { return stopping_; });
    if (stopping_ || busy_ < threads_ || handled_ != handled) continue;
    // Stuck. When many handlers block at once, each new thread may take
    // one more of them, so the threads started double each time.
    for (size_t i = 0; i < grow && threads_ < most_threads; ++i) StartThread();
    grow *= 2;
  }
}

void LoopThreads::StartThread() {
  std::thread t([this] { Loop(); });
  running_.emplace(t.get_id(), std::move(t));
  ++threads_;
}

void LoopThreads::Loop() {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    size_t ran = ioc_.run_one_for(idle_exit_);
    if (ran > 0 && !ioc_.stopped()) continue;
    lock.lock();
    // Nothing to do for a whole idle_exit: this thread is not needed while
    // the minimum remains and another one is free to run the loop.
    if (ioc_.stopped() || stopping_ || (threads_ > min_threads_ && threads_ - 1 > busy_)) break;
    lock.unlock();
  }
  // Decided and counted under one lock, so two idle threads cannot both
  // leave the last free place. Our own thread object goes to whoever joins
  // next; nothing of this object is touched once the lock is released.
  auto self = running_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(self.mapped()));
  --threads_;
  exit_cv_.notify_all();
}

bool LoopThreads::Enter() {
  std::vector<std::thread> finished;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (busy_ >= max_handlers_) return false;
    ++busy_;
    // The calling thread was the last one free: nobody runs the loop
    // should this handler block.
    if (busy_ >= threads_ && watcher_asleep_) {
      watcher_asleep_ = false;
      wake = true;
    }
    finished.swap(finished_);
  }
  if (wake) watch_cv_.notify_one();
  for (auto& t : finished) t.join();
  return true;
}

void LoopThreads::Leave() {
  std::unique_lock lock(mu_);
  while (!waiting_.empty() && !stopping_) {
    auto handler = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    handler();
    handler = nullptr;  // release what it held before taking the lock again
    lock.lock();
    ++handled_;
  }
  --busy_;
  ++handled_;
}

void LoopThreads::Queue(std::move_only_function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (busy_ >= max_handlers_) {
      waiting_.push_back(std::move(handler));
      return;
    }
  }
  // A handler finished since Enter looked: run it here after all.
  RunHandler(std::move(handler));
}

void LoopThreads::Stop() {
  std::vector<std::thread> finished;
  std::deque<std::move_only_function<void()>> waiting;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    ioc_.stop();
    watch_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    finished.swap(finished_);
    waiting.swap(waiting_);
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : finished) t.join();
}

size_t LoopThreads::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t LoopThreads::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace sso::platform::http
