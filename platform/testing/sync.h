// Test support: ways for a test to wait on other threads without relying
// on timing. kSafety only ends a test whose threads are broken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace sso::testsupport {

inline constexpr std::chrono::seconds kSafety{20};

// A gate a thread waits at until the test opens it.
class Gate {
 public:
  void Open() { open_.set_value(); }
  // Waits on its own copy of the shared state, so a gate that the test
  // destroys right after opening it is not read by a waiter still waking.
  bool Wait() {
    std::shared_future<void> opened = opened_;
    return opened.wait_for(kSafety) == std::future_status::ready;
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

// Counts arrivals; a test waits for a number of them.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace sso::testsupport
