#include "platform/core/blocking.h"

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

namespace sso::platform {
namespace {

// With every thread busy and the queue full, the next submission is
// refused at once (and its work left with the caller); work queued
// meanwhile runs once a thread is free.
TEST(BlockingPoolTest, RefusesWhenThreadsAndQueueAreFull) {
  for (size_t queue : {0u, 2u}) {
    SCOPED_TRACE(queue);
    BlockingPool pool({.threads = 2, .queue = queue});
    testsupport::Gate release;
    testsupport::Arrivals running, done;
    for (int i = 0; i < 2; ++i) {
      std::move_only_function<void()> hold = [&] {
        running.Arrive();
        ASSERT_TRUE(release.Wait());
        done.Arrive();
      };
      ASSERT_TRUE(pool.TrySubmit(hold));
    }
    ASSERT_TRUE(running.WaitFor(2));
    for (size_t i = 0; i < queue; ++i) {
      std::move_only_function<void()> queued = [&] { done.Arrive(); };
      ASSERT_TRUE(pool.TrySubmit(queued));
    }
    EXPECT_EQ(pool.Queued(), queue);
    bool ran = false;
    std::move_only_function<void()> refused = [&] { ran = true; };
    EXPECT_FALSE(pool.TrySubmit(refused));
    ASSERT_TRUE(refused) << "a refused submission keeps its work";
    release.Open();
    ASSERT_TRUE(done.WaitFor(static_cast<int>(2 + queue)));
    EXPECT_FALSE(ran);
  }
}

TEST(BlockingPoolTest, WorkThatThrowsLeavesThePoolWorking) {
  BlockingPool pool({.threads = 1, .queue = 4});
  testsupport::Arrivals done;
  std::move_only_function<void()> bad = [] { throw std::runtime_error("boom"); };
  std::move_only_function<void()> good = [&] { done.Arrive(); };
  ASSERT_TRUE(pool.TrySubmit(bad));
  ASSERT_TRUE(pool.TrySubmit(good));
  EXPECT_TRUE(done.WaitFor(1));
}

}  // namespace
}  // namespace sso::platform
