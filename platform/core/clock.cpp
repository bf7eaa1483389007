#include "platform/core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace sso::platform {

namespace {

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};

// One thread runs every timer in deadline order. Entries are keyed by
// (deadline, id), so a cancelled timer is erased at once rather than left
// behind until its deadline.
class RealSteadyClock final : public SteadyClock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  TimerId AddTimer(time_point when, std::function<void()> fire) override {
    // The thread starts with the first timer: a process that sets no
    // deadline has none.
    std::call_once(started_, [this] { std::thread([this] { Run(); }).detach(); });
    TimerId id;
    bool first;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      auto it = entries_.emplace(Key{when, id}, std::move(fire)).first;
      by_id_.emplace(id, when);
      first = it == entries_.begin();
    }
    if (first) cv_.notify_one();
    return id;
  }

  void CancelTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    entries_.erase(Key{it->second, id});
    by_id_.erase(it);
  }

 private:
  using Key = std::pair<time_point, TimerId>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be cancelled while this thread waits.
      const time_point when = first->first.first;
      if (Now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      by_id_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }

  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimerId next_id_ = 1;
  std::map<Key, std::function<void()>> entries_;
  std::map<TimerId, time_point> by_id_;
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

SteadyClock& SystemSteadyClock() {
  // Leaked on purpose: timers may fire during static destruction.
  static auto* clock = new RealSteadyClock();
  return *clock;
}

SteadyClock::TimerId FakeSteadyClock::AddTimer(time_point when, std::function<void()> fire) {
  bool due;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    due = when <= now_;
    if (!due) timers_.emplace(id, std::pair{when, std::move(fire)});
  }
  if (due) fire();
  return id;
}

void FakeSteadyClock::CancelTimer(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

void FakeSteadyClock::Advance(duration d) {
  std::vector<std::pair<time_point, std::function<void()>>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.first <= now_) {
        due.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [when, fire] : due) fire();
}

}  // namespace sso::platform
