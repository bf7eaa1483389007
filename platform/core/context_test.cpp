#include "platform/core/context.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

namespace sso::platform {
namespace {

using namespace std::chrono_literals;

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

TEST(Context, DeadlineEndsContext) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(ctx.Wait(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(FdReadable(ctx.DoneFd(), 0));
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(ctx.Wait(), ErrCanceled);
  t.join();
  EXPECT_EQ(ctx.WaitFor(1ms), ErrCanceled);
}

}  // namespace
}  // namespace sso::platform
