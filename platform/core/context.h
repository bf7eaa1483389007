// Context carries cancellation and a deadline from a caller to the work it
// starts, like a request's lifetime to the backend calls made for it.
//
// A Context is a cheap handle; copies share one state. A child context ends
// when its parent ends, when it is cancelled, or when its deadline passes,
// whichever comes first. Cancelling a context releases at once what its
// parent and its deadline timer hold for it. All operations are
// thread-safe.
//
// A context may also carry request-scoped values (WithValue), which its
// children inherit: the tracing span of a request, say, travels with the
// request's context to whatever thread continues its work.
//
// Deadlines are measured on a SteadyClock that a context shares with its
// descendants: the real one under Background(), a FakeSteadyClock under
// Background(fake) in tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace sso::platform {

// Err() of a context that was cancelled.
extern const Error ErrCanceled;  // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
namespace internal {
size_t LiveChildren(const Context& ctx);  // context_internal.h
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, has no deadline.
  static Context Background();
  // A root like Background() whose descendants' deadlines are measured on
  // `clock`, which must outlive them.
  static Context Background(SteadyClock& clock);

  // A child that ends when cancel() is called (idempotent) or its parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's, if earlier),
  // on the parent's clock.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // The clock the deadlines are measured on.
  SteadyClock& clock() const;

  // A file descriptor that becomes readable (POLLIN) when the context ends,
  // for poll-based I/O; -1 for a context that can never end (poll ignores
  // negative descriptors). Owned by the context; do not read or close it.
  int DoneFd() const;

  // Runs `f` once when the context ends, on the thread that ends it (at
  // once, on this thread, when it has already ended). The returned stop
  // function unregisters `f` and says whether it did so before `f` ran;
  // calling it after the end is harmless. `f` must not block.
  std::function<bool()> AfterDone(std::function<void()> f) const;

  // A key for WithValue: each Key object is a distinct key.
  template <class T>
  struct Key {};

  // A copy of `parent` (sharing its cancellation and deadline) that also
  // carries `value` under `key`; Value finds the innermost.
  template <class T>
  static Context WithValue(const Context& parent, const Key<T>& key, std::shared_ptr<const T> value) {
    Context out = parent;
    out.values_ = std::make_shared<ValueNode>(ValueNode{&key, std::move(value), parent.values_});
    return out;
  }
  // The value carried under `key`, or null.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  // Blocks until the context ends or `timeout` passes; returns Err().
  Error WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends. Never returns for Background().
  Error Wait() const;

  struct State;

 private:
  friend size_t internal::LiveChildren(const Context& ctx);

  // Immutable once made, and shared by the contexts that carry it.
  struct ValueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> next;
  };

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context(std::shared_ptr<State> state, std::shared_ptr<const ValueNode> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace sso::platform
