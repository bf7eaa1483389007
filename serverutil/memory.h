// Hands the memory the allocator keeps after a fall in load back to the
// system. tcmalloc keeps freed pages in its page heap for reuse and returns
// them only a little at a time as later frees go by, so a server whose
// 20,000 connections have closed stays near the size it had with them. A
// background thread samples the allocator once a period and, when the
// bytes in use have fallen well below their peak since the last release,
// returns the free pages: off the request path, and never at steady load,
// where the next requests would only fault the same pages back in.
//
// Only a build whose allocator can do this has a releaser (tcmalloc; the
// sanitizers bring their own allocator): SystemAllocator() tells.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sso::serverutil {

// What the releaser needs of an allocator. Both are called only from the
// releaser's thread.
struct AllocatorHooks {
  struct Sample {
    size_t in_use = 0;     // bytes the program holds
    size_t free_heap = 0;  // free bytes a release would hand back
  };
  std::function<Sample()> sample;
  std::function<void()> release;
  // The allocator's sample of the memory in use with the stacks that
  // allocated it, in the heap profile format pprof reads; empty when the
  // allocator keeps no samples (tcmalloc samples only when the variable
  // TCMALLOC_SAMPLE_PARAMETER is set, say to 524288). Any thread.
  std::function<std::string()> heap_profile;
};

// The allocator this program is linked with, or empty hooks when it cannot
// release memory on request.
AllocatorHooks SystemAllocator();

struct MemoryReleaseOptions {
  // How often the allocator is sampled.
  std::chrono::milliseconds period{1000};
  // A release is due once the bytes in use have fallen this far below their
  // peak since the last release (a quarter of that peak, if larger)...
  size_t min_drop = 4 << 20;
  // ...and at least this much is free to hand back.
  size_t min_free = 4 << 20;
};

// The decision alone: fed one sample a period, says when to release. Steady
// load (in use near its peak) never releases, so pages that the next
// requests would take again are not returned and faulted back in.
class ReleasePolicy {
 public:
  explicit ReleasePolicy(MemoryReleaseOptions options) : options_(options) {}
  // True when a release is due now; the peak then starts again from here.
  bool Due(AllocatorHooks::Sample sample);

 private:
  MemoryReleaseOptions options_;
  size_t peak_ = 0;
};

// Runs the policy on its own thread until destroyed. Thread-safe to destroy
// from any thread but its own.
class MemoryReleaser {
 public:
  // Empty when `hooks` cannot sample or release.
  static std::unique_ptr<MemoryReleaser> Start(AllocatorHooks hooks, MemoryReleaseOptions options = {});
  ~MemoryReleaser();
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

 private:
  MemoryReleaser(AllocatorHooks hooks, MemoryReleaseOptions options);
  void Run();

  AllocatorHooks hooks_;
  MemoryReleaseOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace sso::serverutil
