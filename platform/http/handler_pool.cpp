#include "platform/http/handler_pool.h"

#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SSO_CPU_RELAX() _mm_pause()
#else
#define SSO_CPU_RELAX() std::this_thread::yield()
#endif

namespace sso::platform::http {

HandlerPool::HandlerPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    size_t spinning = spinning_.load(std::memory_order_acquire);
    // Every idle worker may already have been claimed by an earlier task.
    if (tasks_.size() > idle_ + spinning && threads_ < max_threads_) {
      std::thread t([this] { Work(); });
      running_.emplace(t.get_id(), std::move(t));
      ++threads_;
    } else {
      wake = spinning == 0;
    }
    if (!finished_.empty()) finished.swap(finished_);
  }
  // Woken outside the lock, so the worker does not wake only to block on it.
  if (wake) work_cv_.notify_one();
  for (auto& t : finished) t.join();
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      if (Spin(lock)) continue;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
  // Hand our own thread object to whoever joins next; we touch nothing of
  // the pool after releasing the lock.
  auto self = running_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(self.mapped()));
  --threads_;
  exit_cv_.notify_all();
}

bool HandlerPool::Spin(std::unique_lock<std::mutex>& lock) {
  constexpr auto kSpinTime = std::chrono::microseconds(50);
  spinning_.fetch_add(1, std::memory_order_acq_rel);
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  bool found = false;
  while (!found) {
    for (int i = 0; i < 64 && !found; ++i) {
      SSO_CPU_RELAX();
      found = queued_.load(std::memory_order_acquire) > 0;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  // Still counted as spinning until the lock is held again, so a Post in
  // between relies on us to see its task below.
  lock.lock();
  spinning_.fetch_sub(1, std::memory_order_acq_rel);
  return !tasks_.empty();
}

void HandlerPool::Stop() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    exit_cv_.wait(lock, [this] { return threads_ == 0; });
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

size_t HandlerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t HandlerPool::Busy() const {
  std::lock_guard lock(mu_);
  return threads_ - idle_;
}

}  // namespace sso::platform::http
