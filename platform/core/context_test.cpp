/*
 * Checks how a context ends, by cancel, by deadline or through its parent, and what that end does
 * to children, descriptors, callbacks, timers and waiters. Several tests build a parent and child,
 * end one of them and compare Err on both. Where exact times matter, a FakeSteadyClock given to
 * Background lets the test move time itself with Advance. The counts of live children and pending
 * timers then show whether an ended context still holds anything.
 */
#include "platform/core/context.h"
#include "platform/core/context_internal.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sso::platform {
namespace {

using namespace std::chrono_literals;

// Upper bound for a real wait: a wake that never comes fails the test after 20 seconds instead of
// hanging it.
constexpr auto kSafety = 20s;

// A timeout of 0 asks about the present state without waiting. A poll error or a timeout counts as
// not readable, as does a descriptor of -1, which poll ignores.
bool FdReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.DoneFd(), -1);
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenAndFd) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  int fd = child.DoneFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FdReadable(fd, 0));
  cancel_parent();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(FdReadable(fd, 0));
  cancel_child();  // idempotent, keeps the first reason
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_TRUE(FdReadable(child.DoneFd(), 0));
}

TEST(Context, CancellingChildLeavesParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  cancel_parent();
}

// AfterDone runs once when the context ends (through a parent or a
// deadline too), at once for an ended one, and never after its stop.
TEST(Context, AfterDoneRunsOnceOnTheEndUnlessStopped) {
  FakeSteadyClock clock;
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background(clock));
  auto [timed, cancel_timed] = Context::WithTimeout(parent, 5ms);
  int on_parent = 0, on_timed = 0, stopped = 0;
  (void)parent.AfterDone([&] { ++on_parent; });
  (void)timed.AfterDone([&] { ++on_timed; });
  auto stop = timed.AfterDone([&] { ++stopped; });
  // The first stop removes the callback and says so; the second finds nothing left to remove.
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  // Only the timed child reaches its deadline; an end travels down to children, not up to the
  // parent.
  clock.Advance(5ms);
  EXPECT_EQ(on_timed, 1);
  EXPECT_EQ(on_parent, 0);
  cancel_parent();
  cancel_parent();
  EXPECT_EQ(on_parent, 1);
  EXPECT_EQ(on_timed, 1);
  EXPECT_EQ(stopped, 0);
  int late = 0;
  auto late_stop = parent.AfterDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  // The callback already ran inside AfterDone, so there is nothing left to stop.
  EXPECT_FALSE(late_stop());
  cancel_timed();
}

// Values travel to children, the innermost wins, and the copy with a value
// still shares its parent's cancellation.
TEST(Context, ValuesAreInheritedAndShareCancellation) {
  static const Context::Key<std::string> kName;
  static const Context::Key<int> kOther;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Context named = Context::WithValue(ctx, kName, std::make_shared<const std::string>("outer"));
  auto [child, cancel_child] = Context::WithCancel(named);
  Context inner = Context::WithValue(child, kName, std::make_shared<const std::string>("inner"));
  // A value is seen from the context it was added to downwards; the context that one was derived
  // from stays without it.
  EXPECT_EQ(ctx.Value(kName), nullptr);
  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*inner.Value(kName), "inner");
  EXPECT_EQ(inner.Value(kOther), nullptr);
  cancel();
  EXPECT_EQ(named.Err(), ErrCanceled);
  EXPECT_EQ(inner.Err(), ErrCanceled);
  cancel_child();
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  FakeSteadyClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(clock), 20ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 20ms);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // One millisecond short of the deadline nothing may happen; at exactly 20ms the context has
  // ended.
  clock.Advance(19ms);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(FdReadable(ctx.DoneFd(), 0));
  // A cancel after the deadline leaves the first reason in place.
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, RealClockDeadlineEndsContext) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  EXPECT_EQ(ctx.WaitFor(kSafety), ErrDeadlineExceeded);
}

// Ended children are released by their parent and their deadline timer at
// once, not when the deadline passes.
TEST(Context, EndedChildrenAreReleasedAtOnce) {
  FakeSteadyClock clock;
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background(clock));
  std::vector<Context> kept;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = Context::WithTimeout(parent, 30s);
    cancel();
    kept.push_back(child);  // a caller may still hold the handle
  }
  EXPECT_EQ(internal::LiveChildren(parent), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  for (const auto& c : kept) EXPECT_EQ(c.Err(), ErrCanceled);

  // A child dropped without being cancelled is released as well.
  for (int i = 0; i < 1000; ++i) {
    // The pair of context and cancel function goes out of scope at the end of each turn, and that
    // alone must release the child.
    [[maybe_unused]] auto unused = Context::WithTimeout(parent, 30s);
  }
  EXPECT_EQ(internal::LiveChildren(parent), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A child that ends with its parent releases its own timer too.
  auto [child, cancel_child] = Context::WithTimeout(parent, 30s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel_parent();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Children made while other threads cancel their parents and siblings end
// consistently (run under the sanitizers).
TEST(Context, ConcurrentCancelAndCreate) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([parent = parent] {
        for (int i = 0; i < 100; ++i) {
          // Even turns are due at once and odd ones in an hour; every third is also cancelled. So
          // turn 0 meets both ends, turn 1 is just dropped, turn 2 only times out and turn 3 is
          // only cancelled, all racing the parent's cancel.
          auto [c, cancel] = Context::WithTimeout(parent, i % 2 ? 1h : 0ms);
          if (i % 3 == 0) cancel();
        }
      });
    }
    cancel_parent();
    for (auto& t : threads) t.join();
    // Counted after the joins, when the threads' own handles are gone.
    EXPECT_EQ(internal::LiveChildren(parent), 0u);
  }
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  // Asks for two hours but gets the parent's one.
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already past ends the context during creation, without a wait.
  auto [past, c3] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may come before or after Wait begins; both orders must return the reason.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(ctx.Wait(), ErrCanceled);
  t.join();
  EXPECT_EQ(ctx.WaitFor(1ms), ErrCanceled);
}

}  // namespace
}  // namespace sso::platform
