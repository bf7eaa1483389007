#include "platform/core/blocking.h"

#include <exception>
#include <utility>

#include "platform/core/log.h"

namespace sso::platform {

BlockingPool::BlockingPool(BlockingPoolOptions options) : options_(options) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> unrun;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    unrun.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

bool BlockingPool::TrySubmit(std::move_only_function<void()>& work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    const size_t most_threads = options_.threads == 0 ? 1 : options_.threads;
    // A thread is started only when none is idle for the work, so the pool
    // grows to its size under load and no further.
    const size_t waiting_for_thread = queue_.size() + 1;
    if (waiting_for_thread > idle_) {
      if (threads_.size() < most_threads) {
        threads_.emplace_back([this] { Run(); });
        ++idle_;
      } else if (queue_.size() >= options_.queue + idle_) {
        return false;
      }
    }
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      Logf("blocking pool: work failed: {}", e.what());
    } catch (...) {
      Logf("blocking pool: work failed");
    }
    // Destroyed outside the lock: what it captured may take a while to go.
    work = nullptr;
    lock.lock();
    --running_;
    ++idle_;
  }
}

size_t BlockingPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t BlockingPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace sso::platform
