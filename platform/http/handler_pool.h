// The threads that run request handlers. Handlers may block (on the auth
// server, the key store), so the pool starts a new worker whenever a task
// arrives and every worker is busy, up to a cap; a worker that has had
// nothing to do for a while exits. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sso::platform::http {

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit);
  // Runs the queued tasks and joins every worker.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`; dropped once Stop has begun.
  void Post(std::function<void()> task);
  // Lets the workers finish the queued tasks, then joins them.
  void Stop();

  // Workers alive, and those running a task right now.
  size_t Threads() const;
  size_t Busy() const;

 private:
  void Work();
  void JoinFinished();

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or Stop began
  std::condition_variable exit_cv_;  // a worker exited
  std::deque<std::function<void()>> tasks_;                // GUARDED_BY(mu_)
  size_t threads_ = 0;                                     // GUARDED_BY(mu_)
  size_t idle_ = 0;                                        // GUARDED_BY(mu_)
  bool stopping_ = false;                                  // GUARDED_BY(mu_)
  std::unordered_map<std::thread::id, std::thread> running_;  // GUARDED_BY(mu_)
  std::vector<std::thread> finished_;                      // GUARDED_BY(mu_)
};

}  // namespace sso::platform::http
