/*
 * Checks that HandlerPool grows, shrinks, respects its cap and drains on Stop. A shared future
 * holds tasks in place, so the thread counts are read in a known state.
 */
#include "platform/http/handler_pool.h"

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

using namespace std::chrono_literals;

TEST(HandlerPoolTest, GrowsWhileWorkersAreBlockedAndShrinksWhenIdle) {
  HandlerPool pool(16, 100ms);
  constexpr int kBlocked = 5;
  std::latch all_running(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kBlocked; ++i) {
    pool.Post([&] {
      all_running.count_down();
      released.wait();
    });
  }
  // Only possible if each blocked task got a thread of its own.
  all_running.wait();
  // Each Post starts at most one thread, so the count is exactly five.
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBlocked));
  EXPECT_EQ(pool.Busy(), static_cast<size_t>(kBlocked));

  release.set_value();
  // Workers leave after about 100 ms idle; the 20 s only bound a failing run.
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);

  // And it starts again after shrinking to nothing.
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(HandlerPoolTest, CapQueuesTasksAndStopRunsThem) {
  std::atomic<int> done = 0;
  {
    HandlerPool pool(2, 10s);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 2; ++i) pool.Post([&] { released.wait(), ++done; });
    for (int i = 0; i < 10; ++i) pool.Post([&] { ++done; });
    EXPECT_LE(pool.Threads(), 2u);
    release.set_value();
    // Joins the workers before `released` goes out of scope, as it is destroyed before `pool`. All
    // 2 + 10 tasks have run by then.
    pool.Stop();
    EXPECT_EQ(done, 12);
    pool.Post([&] { ++done; });  // dropped after Stop
  }
  EXPECT_EQ(done, 12);
}

}  // namespace
}  // namespace sso::platform::http
