#include "platform/http/handler_pool.h"

#include <utility>

namespace sso::platform::http {

HandlerPool::HandlerPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Post(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Every idle worker may already have been claimed by an earlier task.
    if (tasks_.size() > idle_ && threads_ < max_threads_) {
      std::thread t([this] { Work(); });
      running_.emplace(t.get_id(), std::move(t));
      ++threads_;
    } else {
      work_cv_.notify_one();
    }
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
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
