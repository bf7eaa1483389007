// Context carries cancellation and a deadline from a caller to the work it
// starts, like a request's lifetime to the backend calls made for it.
//
// A Context is a cheap handle; copies share one state. A child context ends
// when its parent ends, when it is cancelled, or when its deadline passes,
// whichever comes first. All operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/error.h"

namespace sso::platform {

// Err() of a context that was cancelled.
extern const Error ErrCanceled;          // "context canceled"
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, has no deadline.
  static Context Background();

  // A child that ends when cancel() is called (idempotent) or its parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or at the parent's, if earlier).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // A file descriptor that becomes readable (POLLIN) when the context ends,
  // for poll-based I/O; -1 for a context that can never end (poll ignores
  // negative descriptors). Owned by the context; do not read or close it.
  int DoneFd() const;

  // Blocks until the context ends or `timeout` passes; returns Err().
  Error WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends. Never returns for Background().
  Error Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sso::platform
