#include "platform/core/context.h"
#include "platform/core/context_internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sso::platform {

SSO_DEFINE_ERROR(ErrCanceled, "context canceled");
SSO_DEFINE_ERROR(ErrDeadlineExceeded, "context deadline exceeded");

struct Context::State {
  // A root has neither a parent nor a way to end.
  bool can_end = true;
  std::optional<Clock::time_point> deadline;
  SteadyClock* clock = nullptr;
  std::weak_ptr<State> parent;
  std::atomic<SteadyClock::TimerId> timer{0};  // 0: none

  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu
  // Keyed by the child's address; a child removes itself when it ends or
  // is destroyed, so a long-lived parent holds only live children.
  std::unordered_map<const State*, std::weak_ptr<State>> children;  // guarded by mu
  mutable int event_fd = -1;                                        // guarded by mu; created on first DoneFd()
  // AfterDone's functions, by id; run and cleared when the context ends.
  std::vector<std::pair<uint64_t, std::function<void()>>> after;  // guarded by mu
  uint64_t next_after = 0;                                        // guarded by mu

  ~State() {
    Release();
    if (event_fd >= 0) ::close(event_fd);
  }

  // Drops the parent's link and the deadline timer. Safe to repeat.
  void Release() {
    if (auto id = timer.load(); id != 0) clock->CancelTimer(id);
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      p->children.erase(this);
    }
  }

  bool Ended() const {
    std::lock_guard lock(mu);
    return static_cast<bool>(err);
  }

  void End(const Error& reason) {
    std::unordered_map<const State*, std::weak_ptr<State>> to_end;
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      to_end.swap(children);
      to_run.swap(after);
      if (event_fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    Release();
    for (auto& [unused, weak] : to_end) {
      if (auto child = weak.lock()) child->End(reason);
    }
    for (auto& [unused, f] : to_run) f();
  }
};

namespace {

std::shared_ptr<Context::State> NewRoot(SteadyClock& clock) {
  auto s = std::make_shared<Context::State>();
  s->can_end = false;
  s->clock = &clock;
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto background = NewRoot(SystemSteadyClock());
  return Context(background);
}

Context Context::Background(SteadyClock& clock) { return Context(NewRoot(clock)); }

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& p = parent.state_;
  auto child = std::make_shared<State>();
  child->clock = p->clock;
  child->deadline = deadline;
  if (p->deadline && *p->deadline < deadline) child->deadline = p->deadline;
  bool timed = *child->deadline != Clock::time_point::max();
  std::weak_ptr<State> weak = child;
  if (p->can_end) child->parent = p;
  // The child may end (its deadline, its parent) while it is being linked;
  // each link is made first and then undone if the child has already
  // ended, so an ended child never stays linked.
  if (timed) {
    if (child->clock->Now() >= *child->deadline) {
      child->End(ErrDeadlineExceeded);
    } else {
      child->timer = child->clock->AddTimer(*child->deadline, [weak] {
        if (auto s = weak.lock()) s->End(ErrDeadlineExceeded);
      });
    }
  }
  if (p->can_end) {
    Error parent_err;
    {
      std::lock_guard lock(p->mu);
      parent_err = p->err;
      if (!parent_err) p->children.emplace(child.get(), child);
    }
    if (parent_err) child->End(parent_err);
  }
  if (child->Ended()) child->Release();
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled);
  };
  return {Context(child, parent.values_), cancel};
}

std::function<bool()> Context::AfterDone(std::function<void()> f) const {
  if (!state_->can_end) return [] { return true; };
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      id = ++state_->next_after;
      state_->after.emplace_back(id, std::move(f));
    } else {
      id = 0;
    }
  }
  if (id == 0) {
    f();
    return [] { return false; };
  }
  return [weak = std::weak_ptr<State>(state_), id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->mu);
    for (auto it = s->after.begin(); it != s->after.end(); ++it) {
      if (it->first == id) {
        s->after.erase(it);
        return true;
      }
    }
    return false;
  };
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, parent.state_->clock->Now() + timeout);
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

SteadyClock& Context::clock() const { return *state_->clock; }

size_t internal::LiveChildren(const Context& ctx) {
  std::lock_guard lock(ctx.state_->mu);
  return ctx.state_->children.size();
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
