// The bulkhead for work that can only block (a libcurl call to the key
// store, say): a fixed set of threads of its own with a bounded queue, so
// that however many such calls hang, no event-loop thread waits for one
// and no other route is delayed. When every thread is busy and the queue
// is full, TrySubmit refuses at once; a request handler then answers 503
// with Retry-After rather than making the client wait.
//
// Thread-safe. The destructor stops taking work, lets the threads finish
// what they run and destroys what is still queued unrun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sso::platform {

struct BlockingPoolOptions {
  // Threads, started on first use; 0 is taken as 1.
  size_t threads = 32;
  // Work waiting for a thread, beyond which TrySubmit refuses.
  size_t queue = 256;
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work` to run on one of the pool's threads; false, leaving
  // `work` unrun, when the pool is full or stopping.
  [[nodiscard]] bool TrySubmit(std::move_only_function<void()>& work);

  // Running now, and waiting.
  size_t Running() const;
  size_t Queued() const;

 private:
  void Run();

  const BlockingPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;  // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;                   // GUARDED_BY(mu_)
  size_t idle_ = 0;                                    // GUARDED_BY(mu_)
  size_t running_ = 0;                                 // GUARDED_BY(mu_)
  bool stopping_ = false;                              // GUARDED_BY(mu_)
};

}  // namespace sso::platform
