#include "platform/core/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace sso::platform {

namespace {
constinit const ErrorRep kCanceledRep("context canceled");
constinit const ErrorRep kDeadlineRep("context deadline exceeded");
}  // namespace

constinit const Error ErrCanceled(kCanceledRep);
constinit const Error ErrDeadlineExceeded(kDeadlineRep);

struct Context::State {
  // The background state has neither a parent nor a way to end.
  bool can_end = true;
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;                                  // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  size_t prune_at = 16;                        // guarded by mu
  mutable int event_fd = -1;                  // guarded by mu; created on first DoneFd()

  ~State() {
    if (event_fd >= 0) ::close(event_fd);
  }

  // Children that ended on their own are dropped now and then, so a
  // long-lived parent does not collect dead entries.
  void AddChild(std::weak_ptr<State> child) {
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const auto& w) { return w.expired(); });
      prune_at = std::max<size_t>(16, 2 * children.size());
    }
    children.push_back(std::move(child));
  }

  void End(const Error& reason) {
    std::vector<std::weak_ptr<State>> to_end;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      to_end.swap(children);
      if (event_fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& weak : to_end) {
      if (auto child = weak.lock()) child->End(reason);
    }
  }
};

namespace {

// One thread ends contexts whose deadline passed. Entries hold weak
// references, so a finished context is simply skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Leaked on purpose: contexts may end during static destruction.
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) state->End(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
};

}  // namespace

Context Context::Background() {
  static const auto background = [] {
    auto s = std::make_shared<State>();
    s->can_end = false;
    return s;
  }();
  return Context(background);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  if (parent.state_->deadline && *parent.state_->deadline < deadline) {
    child->deadline = parent.state_->deadline;
  }
  if (parent.state_->can_end) {
    Error parent_err;
    {
      std::lock_guard lock(parent.state_->mu);
      parent_err = parent.state_->err;
      if (!parent_err) parent.state_->AddChild(child);
    }
    if (parent_err) child->End(parent_err);
  }
  if (*child->deadline != Clock::time_point::max()) {
    if (Clock::now() >= *child->deadline) {
      child->End(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Instance().Add(*child->deadline, child);
    }
  }
  std::weak_ptr<State> weak = child;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::Err() const {
  if (!state_->can_end) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (state_->deadline == Clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

int Context::DoneFd() const {
  if (!state_->can_end) return -1;
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    state_->event_fd = ::eventfd(state_->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->event_fd;
}

Error Context::WaitFor(Clock::duration timeout) const {
  if (!state_->can_end) {
    std::this_thread::sleep_for(timeout);
    return {};
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

Error Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
  return state_->err;
}

}  // namespace sso::platform
