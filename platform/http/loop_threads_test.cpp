#include "platform/http/loop_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/core/blocking.h"
#include "platform/testing/sync.h"

namespace sso::platform::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

using testsupport::Arrivals;
using testsupport::Gate;
using testsupport::kSafety;

// Never, within a test: only the test that is about the watcher lets it act.
constexpr auto kNoWatcher = std::chrono::hours(1);

template <class Pred>
bool WaitUntil(Pred pred) {
  auto give_up = std::chrono::steady_clock::now() + kSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LoopThreadsTest : public ::testing::Test {
 protected:
  // Whether every event loop still runs a task posted now.
  static bool LoopServes(LoopThreads& threads) {
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < threads.Loops(); ++i) {
      auto ran = std::make_shared<std::promise<void>>();
      done.push_back(ran->get_future());
      net::post(threads.Context(i), [ran] { ran->set_value(); });
    }
    return std::ranges::all_of(done, [](auto& f) { return f.wait_for(kSafety) == std::future_status::ready; });
  }

  // Submits `n` handlers that each wait at `gate`, inside a blocking
  // section or not, to the loops in turn.
  static void PostBlocking(LoopThreads& threads, int n, Arrivals& arrived, Gate& gate, bool section = true,
                           Arrivals* finished = nullptr) {
    for (int i = 0; i < n; ++i) {
      threads.Submit(static_cast<size_t>(i) % threads.Loops(), [&arrived, &gate, section, finished] {
        if (section) {
          BlockingScope waiting;
          arrived.Arrive();
          gate.Wait();
        } else {
          arrived.Arrive();
          gate.Wait();
        }
        if (finished) finished->Arrive();
      });
    }
  }

};

TEST_F(LoopThreadsTest, BlockedSectionsHandTheLoopOverAndRunnersReturnToTheBase) {
  LoopThreads threads({.base = 2, .max_threads = 64, .surplus_exit = 200ms, .stuck_after = kNoWatcher});
  threads.Start();
  Arrivals blocked;
  Gate release;
  // Every base thread blocked, then more.
  for (int n : {2, 6}) {
    PostBlocking(threads, n - blocked.Count(), blocked, release);
    ASSERT_TRUE(blocked.WaitFor(n));
    EXPECT_TRUE(LoopServes(threads)) << n << " blocked";
    LoopThreadsStats s = threads.Stats();
    EXPECT_EQ(s.blocked, static_cast<size_t>(n));
    EXPECT_EQ(s.running, 2u);
    EXPECT_EQ(s.handlers, static_cast<size_t>(n));
  }

  release.Open();
  EXPECT_TRUE(WaitUntil([&] {
    LoopThreadsStats s = threads.Stats();
    return s.handlers == 0 && s.blocked == 0 && s.running == 2;
  }));
  // The spares age out but one.
  EXPECT_TRUE(WaitUntil([&] { return threads.Stats().threads == 3; }));
  EXPECT_EQ(threads.Stats().spare, 1u);
  EXPECT_TRUE(LoopServes(threads));
}

TEST_F(LoopThreadsTest, NoHandOffWithoutNeed) {
  LoopThreads threads({.base = 2, .max_threads = 64, .stuck_after = kNoWatcher});
  threads.Start();
  // Handlers that do not block: the loop's own thread runs them all; the
  // other loop's thread does not take a share, and no thread is woken or
  // started.
  Arrivals ran;
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  constexpr int kFast = 2000;
  for (int i = 0; i < kFast; ++i) {
    net::post(threads.Context(0), [&] {
      threads.RunHandler([&] {
        {
          std::lock_guard lock(mu);
          ran_on.insert(std::this_thread::get_id());
        }
        ran.Arrive();
      });
    });
  }
  ASSERT_TRUE(ran.WaitFor(kFast));
  EXPECT_EQ(ran_on.size(), 1u);
  LoopThreadsStats s = threads.Stats();
  EXPECT_EQ(s.handoffs, 0u);
  EXPECT_EQ(s.threads, 3u);  // the runners and the spare

  // A section entered while another thread runs the loop already: a
  // handler that has left its first section (and handed off in it) is
  // still running, so it is a runner beyond the base.
  Gate second, done;
  std::promise<LoopThreadsStats> between, inside;
  net::post(threads.Context(0), [&] {
    threads.RunHandler([&] {
      { BlockingScope first; }
      between.set_value(threads.Stats());
      {
        BlockingScope again;
        inside.set_value(threads.Stats());
        done.Wait();
      }
    });
  });
  LoopThreadsStats before = between.get_future().get();
  LoopThreadsStats during = inside.get_future().get();
  EXPECT_EQ(before.handoffs, 1u);
  EXPECT_EQ(before.running, 3u);
  EXPECT_EQ(during.handoffs, 1u);
  EXPECT_EQ(during.running, 2u);
  EXPECT_EQ(during.blocked, 1u);
  done.Open();
  EXPECT_TRUE(WaitUntil([&] { return threads.Stats().running == 2 && threads.Stats().handlers == 0; }));
}

TEST_F(LoopThreadsTest, SubmittedHandlersDoNotWaitForOneThatBlocks) {
  LoopThreads threads({.base = 1, .max_threads = 64, .stuck_after = kNoWatcher});
  threads.Start();
  net::io_context& loop = threads.Context(0);

  // Behind a handler that blocks, the next one runs after what the loop
  // had queued meanwhile (the ready I/O), and without waiting for it.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  Gate release;
  Arrivals second;
  net::post(loop, [&] {
    threads.Submit(0, [&] {
      net::post(loop, [&] { note("io"); });
      BlockingScope waiting;
      release.Wait();
    });
    threads.Submit(0, [&] {
      note("second");
      second.Arrive();
    });
  });
  ASSERT_TRUE(second.WaitFor(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"io", "second"}));
  }
  release.Open();
  // Until that thread has parked, it counts as a runner too.
  ASSERT_TRUE(WaitUntil([&] {
    LoopThreadsStats s = threads.Stats();
    return s.handlers == 0 && s.running == 1;
  }));

  // The same when the loop kept a runner as the handler blocked (a thread
  // that handed the loop off and left its section still counts as one).
  Gate hold, release2;
  Arrivals left, blocked, after;
  threads.Submit(0, [&] {
    { BlockingScope first; }
    left.Arrive();
    hold.Wait();
  });
  ASSERT_TRUE(left.WaitFor(1));
  net::post(loop, [&] {
    threads.Submit(0, [&] {
      BlockingScope waiting;
      blocked.Arrive();
      release2.Wait();
    });
    threads.Submit(0, [&] { after.Arrive(); });
  });
  ASSERT_TRUE(blocked.WaitFor(1));
  hold.Open();
  EXPECT_TRUE(after.WaitFor(1));
  release2.Open();
  EXPECT_TRUE(WaitUntil([&] { return threads.Stats().handlers == 0 && threads.Stats().running == 1; }));
}

TEST_F(LoopThreadsTest, WhileHandlersBlockTheNextGoToHelpersAndTheLoopStays) {
  LoopThreads threads({.base = 1, .max_threads = 64, .stuck_after = kNoWatcher});
  threads.Start();
  net::io_context& loop = threads.Context(0);
  auto submit_from_loop = [&](int n, Arrivals& arrived, Gate& gate) {
    net::post(loop, [&, n] { PostBlocking(threads, n, arrived, gate); });
  };

  // The first round hands the loop from thread to thread, and leaves the
  // threads it took parked.
  Arrivals first;
  Gate release_first;
  submit_from_loop(4, first, release_first);
  ASSERT_TRUE(first.WaitFor(4));
  release_first.Open();
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().handlers == 0 && threads.Stats().spare >= 4; }));

  // The loop's handlers have been blocking: the next ones go to helpers,
  // and the loop stays with its thread.
  LoopThreadsStats before = threads.Stats();
  Arrivals second;
  Gate release_second;
  submit_from_loop(3, second, release_second);
  ASSERT_TRUE(second.WaitFor(3));
  LoopThreadsStats during = threads.Stats();
  EXPECT_EQ(during.handoffs, before.handoffs);
  EXPECT_EQ(during.handed_over, before.handed_over + 3);
  EXPECT_EQ(during.running, 1u);
  EXPECT_EQ(during.blocked, 3u);
  EXPECT_TRUE(LoopServes(threads));
  release_second.Open();
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().handlers == 0; }));

  // One handler that does not block ends that: the next run on the loop's
  // own thread again, as the loop runs them. A helper runs its handler at
  // a lower priority (the batch scheduling class, a higher nice value), the
  // loop's thread at the process's.
  Arrivals ran;
  std::atomic<int> off_loop{0}, batch{0}, nicer{0};
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  auto fast = [&] {
    if (!loop.get_executor().running_in_this_thread()) off_loop.fetch_add(1);
    if (sched_getscheduler(0) == SCHED_BATCH) batch.fetch_add(1);
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) > nice) nicer.fetch_add(1);
    ran.Arrive();
  };
  threads.Submit(0, fast);
  ASSERT_TRUE(ran.WaitFor(1));
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().handlers == 0; }));
  EXPECT_EQ(off_loop.load(), 1);
  EXPECT_EQ(batch.load(), 1);
  EXPECT_EQ(nicer.load(), 1);
  uint64_t handed_over = threads.Stats().handed_over;
  off_loop = 0;
  batch = 0;
  nicer = 0;
  for (int i = 0; i < 20; ++i) threads.Submit(0, fast);
  ASSERT_TRUE(ran.WaitFor(21));
  EXPECT_EQ(threads.Stats().handed_over, handed_over);
  EXPECT_EQ(off_loop.load(), 0);
  EXPECT_EQ(batch.load(), 0);
  EXPECT_EQ(nicer.load(), 0);

  // A handed-over handler that throws leaves its thread parked, not gone.
  Arrivals third;
  Gate release_third;
  submit_from_loop(1, third, release_third);
  ASSERT_TRUE(third.WaitFor(1));
  release_third.Open();
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().handlers == 0; }));
  size_t alive = threads.Stats().threads;
  handed_over = threads.Stats().handed_over;
  threads.Submit(0, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().handed_over == handed_over + 1 && threads.Stats().handlers == 0; }));
  EXPECT_TRUE(LoopServes(threads));
  EXPECT_EQ(threads.Stats().threads, alive);
}

TEST_F(LoopThreadsTest, WatcherRescuesAHandlerBlockingWithoutASection) {
  LoopThreads threads({.base = 1, .max_threads = 64, .stuck_after = 5ms});
  threads.Start();
  Arrivals blocked, finished;
  Gate release;
  PostBlocking(threads, 3, blocked, release, /*section=*/false, &finished);
  // Each needed the one before it taken as blocked to be read at all.
  ASSERT_TRUE(blocked.WaitFor(3));
  EXPECT_TRUE(LoopServes(threads));
  EXPECT_TRUE(WaitUntil([&] { return threads.Stats().blocked == 3; }));
  EXPECT_EQ(threads.Stats().running, 1u);

  release.Open();
  ASSERT_TRUE(finished.WaitFor(3));
  EXPECT_TRUE(WaitUntil([&] {
    LoopThreadsStats s = threads.Stats();
    return s.blocked == 0 && s.running == 1 && s.handlers == 0;
  }));
  EXPECT_TRUE(LoopServes(threads));
}

TEST_F(LoopThreadsTest, AtTheCapHandlersWaitButTheLoopAndUnqueuedHandlersRun) {
  // One base thread and four in all: two blocked threads leave room for the
  // runner and its replacement, so a third handler may start, not a fourth.
  LoopThreads threads({.base = 1, .max_threads = 4, .stuck_after = kNoWatcher});
  threads.Start();
  Arrivals blocked, finished;
  Gate release;
  PostBlocking(threads, 6, blocked, release, /*section=*/true, &finished);
  // The queue can fill before a helper started for a handler has run it.
  ASSERT_TRUE(blocked.WaitFor(3));
  ASSERT_TRUE(WaitUntil([&] { return threads.Stats().queued == 3; }));
  EXPECT_EQ(blocked.Count(), 3);
  LoopThreadsStats s = threads.Stats();
  EXPECT_LE(s.threads, 4u);
  EXPECT_EQ(s.running, 1u);

  EXPECT_TRUE(LoopServes(threads));
  std::promise<void> unqueued;
  net::post(threads.Context(0), [&] { threads.RunHandler([&] { unqueued.set_value(); }, /*unqueued=*/true); });
  EXPECT_EQ(unqueued.get_future().wait_for(kSafety), std::future_status::ready);

  release.Open();
  EXPECT_TRUE(finished.WaitFor(6));
  EXPECT_EQ(threads.Stats().queued, 0u);
  EXPECT_LE(threads.Stats().threads, 4u);
  threads.Stop();
  EXPECT_EQ(threads.Stats().threads, 0u);
}

TEST_F(LoopThreadsTest, AThrowingCompletionHandlerDoesNotEndTheThread) {
  LoopThreads threads({.base = 1});
  threads.Start();
  net::post(threads.Context(0), [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(LoopServes(threads));
  EXPECT_EQ(threads.Stats().threads, 2u);
}

// Completions posted from outside a loop run on it, in order, however many
// arrive while it is busy; one that throws takes none of the others along.
TEST_F(LoopThreadsTest, PostedCompletionsRunOnTheLoopInOrder) {
  LoopThreads threads({.base = 1});
  threads.Start();
  Gate busy_started, release;
  net::post(threads.Context(0), [&] {
    busy_started.Open();
    release.Wait();
  });
  ASSERT_TRUE(busy_started.Wait());
  std::mutex mu;
  std::vector<int> ran;
  bool all_on_the_loop = true;
  Arrivals done;
  for (int i = 0; i < 20; ++i) {
    if (i == 7) threads.Post(0, [] { throw std::runtime_error("boom"); });
    threads.Post(0, [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
      all_on_the_loop &= threads.Context(0).get_executor().running_in_this_thread();
      done.Arrive();
    });
  }
  release.Open();
  ASSERT_TRUE(done.WaitFor(20));
  std::vector<int> want(20);
  std::iota(want.begin(), want.end(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, want);
  EXPECT_TRUE(all_on_the_loop);
}

}  // namespace
}  // namespace sso::platform::http
