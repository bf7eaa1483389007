#include "platform/http/loop_threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Only a safety net for a broken pool; no test relies on it for timing.
constexpr auto kSafety = 20s;

class LoopThreadsTest : public ::testing::Test {
 protected:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(LoopThreadsTest, BlockedHandlersLeaveTheLoopRunningAndSurplusThreadsLeave) {
  LoopThreads threads(ioc_, 1, 64, 100ms);
  threads.Start();
  constexpr int kBlocked = 5;
  std::latch all_running(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        all_running.count_down();
        released_.wait();
      });
    });
  }
  // Only possible if each blocked handler got a thread of its own.
  all_running.wait();
  EXPECT_EQ(threads.Busy(), static_cast<size_t>(kBlocked));
  EXPECT_GE(threads.Threads(), static_cast<size_t>(kBlocked + 1));
  // And one more still runs the loop.
  std::promise<void> ran;
  net::post(ioc_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kSafety), std::future_status::ready);

  release_.set_value();
  auto give_up = std::chrono::steady_clock::now() + kSafety;
  while (threads.Threads() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads.Threads(), 1u);
  EXPECT_EQ(threads.Busy(), 0u);

  // The one left still serves, and grows again.
  std::latch again(2);
  for (int i = 0; i < 2; ++i) net::post(ioc_, [&] { threads.RunHandler([&] { again.arrive_and_wait(); }); });
  again.wait();
}

TEST_F(LoopThreadsTest, PastTheCapHandlersWaitWhileTheLoopRuns) {
  LoopThreads threads(ioc_, 1, 2, 10s);
  threads.Start();
  std::latch blocked(2);
  std::atomic<int> done = 0;
  std::latch all_done(7);
  for (int i = 0; i < 2; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        blocked.count_down();
        released_.wait();
        ++done;
        all_done.count_down();
      });
    });
  }
  blocked.wait();
  for (int i = 0; i < 5; ++i) {
    net::post(ioc_, [&] {
      threads.RunHandler([&] {
        ++done;
        all_done.count_down();
      });
    });
  }
  // The loop is not held up by the handlers waiting for a thread.
  std::promise<void> ran;
  net::post(ioc_, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(threads.Busy(), 2u);
  EXPECT_EQ(done, 0);
  EXPECT_LE(threads.Threads(), 3u);

  release_.set_value();
  all_done.wait();
  EXPECT_EQ(done, 7);
  threads.Stop();
  EXPECT_EQ(threads.Threads(), 0u);
}

}  // namespace
}  // namespace sso::platform::http
