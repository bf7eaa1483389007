// Time as a dependency, so code that compares against "now" (ticket
// expiry, session ages, cookie timestamps, context deadlines) can be tested
// at any instant without sleeping.
//
// Production code takes a `const Clock&` defaulting to SystemClock(); tests
// pass a FakeClock and move it. Deadlines of contexts are measured on a
// SteadyClock, which also runs their timers. All of them are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace sso::platform {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
};

// The system's real-time clock.
const Clock& SystemClock();

// A clock that stands still until told to move.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)))
      : now_(start.time_since_epoch().count()) {}

  time_point Now() const override { return time_point(duration(now_.load(std::memory_order_acquire))); }
  void Set(time_point t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Advance(duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<duration::rep> now_;
};

// A monotonic clock with timers.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using TimerId = uint64_t;

  virtual ~SteadyClock() = default;
  virtual time_point Now() const = 0;

  // Runs `fire` once, on a thread of the clock's, when Now() reaches `when`.
  // `fire` must not block; it runs without the clock's lock held, so it may
  // add and cancel timers.
  virtual TimerId AddTimer(time_point when, std::function<void()> fire) = 0;
  // Drops a timer that has not fired yet; an unknown or fired id is ignored.
  virtual void CancelTimer(TimerId id) = 0;
};

// std::chrono::steady_clock, with one timer thread for the process.
SteadyClock& SystemSteadyClock();

// A steady clock that moves only when told; due timers fire inside
// Advance, on the calling thread.
class FakeSteadyClock final : public SteadyClock {
 public:
  FakeSteadyClock() = default;
  ~FakeSteadyClock() override = default;

  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  TimerId AddTimer(time_point when, std::function<void()> fire) override;
  void CancelTimer(TimerId id) override;

  void Advance(duration d);

  // Timers not yet fired.
  size_t PendingTimers() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  mutable std::mutex mu_;
  time_point now_ = time_point(std::chrono::hours(1));
  TimerId next_id_ = 1;
  std::map<TimerId, std::pair<time_point, std::function<void()>>> timers_;
};

}  // namespace sso::platform
