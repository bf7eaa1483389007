/*
 * Decides from allocator samples when free memory goes back, and runs that decision on one
 * background thread that the destructor stops and joins.
 */
#include "serverutil/memory.h"

#include <algorithm>
#include <utility>

namespace sso::serverutil {

bool ReleasePolicy::Due(AllocatorHooks::Sample sample) {
  peak_ = std::max(peak_, sample.in_use);
  size_t drop = std::max(options_.min_drop, peak_ / 4);
  // The subtraction cannot wrap, since the peak was just raised to at least this sample.
  if (peak_ - sample.in_use < drop || sample.free_heap < options_.min_free) return false;
  peak_ = sample.in_use;
  return true;
}

std::unique_ptr<MemoryReleaser> MemoryReleaser::Start(AllocatorHooks hooks, MemoryReleaseOptions options) {
  if (!hooks.sample || !hooks.release) return nullptr;
  return std::unique_ptr<MemoryReleaser>(new MemoryReleaser(std::move(hooks), options));
}

MemoryReleaser::MemoryReleaser(AllocatorHooks hooks, MemoryReleaseOptions options)
    : hooks_(std::move(hooks)), options_(options) {
  // Started in the body, once every member that Run() uses is built.
  thread_ = std::thread([this] { Run(); });
}

MemoryReleaser::~MemoryReleaser() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryReleaser::Run() {
  ReleasePolicy policy(options_);
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    // Unlocked during the hooks, so the destructor can set the flag meanwhile.
    lock.unlock();
    if (policy.Due(hooks_.sample())) hooks_.release();
    lock.lock();
  }
}

}  // namespace sso::serverutil
