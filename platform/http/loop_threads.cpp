#include "platform/http/loop_threads.h"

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
  while (threads_ < min_threads_ && !stopping_) StartThread();
}

void LoopThreads::StartThread() {
  std::thread t([this] { Loop(); });
  running_.emplace(t.get_id(), std::move(t));
  ++threads_;
}

void LoopThreads::Loop() {
  for (;;) {
    size_t ran = ioc_.run_one_for(idle_exit_);
    if (ioc_.stopped()) break;
    if (ran > 0) continue;
    std::lock_guard lock(mu_);
    // Nothing to do for a whole idle_exit: this thread is not needed while
    // the minimum remains and another one is free to run the loop.
    if (stopping_ || (threads_ > min_threads_ && threads_ - 1 > busy_)) break;
  }
  std::lock_guard lock(mu_);
  // Hand our own thread object to whoever joins next; nothing of this
  // object is touched after the lock is released.
  auto self = running_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(self.mapped()));
  --threads_;
  exit_cv_.notify_all();
}

bool LoopThreads::Enter() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (busy_ >= max_handlers_) return false;
    ++busy_;
    // The calling thread was free; if it was the last one, nobody would
    // run the loop while its handler blocks.
    if (busy_ >= threads_ && !stopping_) StartThread();
    finished.swap(finished_);
  }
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
  }
  --busy_;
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
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    finished.swap(finished_);
    waiting.swap(waiting_);
  }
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
