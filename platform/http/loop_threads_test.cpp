#include "platform/http/loop_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/http/sync_testing.h"

namespace sso::platform::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

using testsupport::Arrivals;
using testsupport::kSafety;

class LoopThreadsTest : public ::testing::Test {
 protected:
  void Block() { released_.wait_for(kSafety); }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(LoopThreadsTest, BlockedHandlersLeaveTheLoopRunningAndSurplusThreadsLeave) {
  LoopThreads threads(ioc_, 1, 64, 100ms);
  threads.Start();
  constexpr int kBlocked = 5;
  Arrivals running;
  for (int i = 0; i < kBlocked; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        running.Arrive();
        Block();
      });
    });
  }
  // Only possible if each blocked handler got a thread of its own.
  ASSERT_TRUE(running.WaitFor(kBlocked));
  EXPECT_EQ(threads.Busy(), static_cast<size_t>(kBlocked));
  EXPECT_GE(threads.Threads(), static_cast<size_t>(kBlocked));
  // And one more still runs the loop.
  std::promise<void> ran;
  net::post(ioc_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kSafety), std::future_status::ready);

  release_.set_value();
  auto give_up = std::chrono::steady_clock::now() + kSafety;
  while (threads.Threads() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads.Threads(), 1u);
  EXPECT_EQ(threads.Busy(), 0u);

  // The one left still serves, and grows again: each of these two
  // handlers waits for the other.
  Arrivals again;
  for (int i = 0; i < 2; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        again.Arrive();
        again.WaitFor(2);
      });
    });
  }
  EXPECT_TRUE(again.WaitFor(2));
}

TEST_F(LoopThreadsTest, PastTheCapHandlersWaitWhileTheLoopRuns) {
  LoopThreads threads(ioc_, 1, 2, 10s);
  threads.Start();
  Arrivals blocked, done;
  for (int i = 0; i < 2; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        blocked.Arrive();
        Block();
        done.Arrive();
      });
    });
  }
  ASSERT_TRUE(blocked.WaitFor(2));
  for (int i = 0; i < 5; ++i) net::post(ioc_, [&] { threads.RunHandler([&] { done.Arrive(); }); });
  // The loop is not held up by the handlers waiting for a thread.
  std::promise<void> ran;
  net::post(ioc_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(threads.Busy(), 2u);
  EXPECT_EQ(done.Count(), 0);
  EXPECT_LE(threads.Threads(), 3u);

  release_.set_value();
  EXPECT_TRUE(done.WaitFor(7));
  threads.Stop();
  EXPECT_EQ(threads.Threads(), 0u);
}

}  // namespace
}  // namespace sso::platform::http
