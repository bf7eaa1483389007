// Wall-clock time as a dependency, so code that compares against "now"
// (ticket expiry, session ages, cookie timestamps) can be tested at any
// instant without sleeping.
//
// Production code takes a `const Clock&` defaulting to SystemClock(); tests
// pass a FakeClock and move it. Both are thread-safe.
#pragma once

#include <atomic>
#include <chrono>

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

}  // namespace sso::platform
