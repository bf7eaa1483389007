/*
 * Checks that the load shedding layer refuses requests beyond its limit and takes them again once
 * there is room. LoadSheddingWrapper is called directly from several threads, each with its own
 * recorder. The first test holds requests inside the inner handler to reach an exact count; the
 * second lets threads race and checks only what holds under every interleaving.
 */
#include "serverutil/loadshedding.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/metrics/metrics.h"
#include "platform/testing/sync.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;
namespace metrics = platform::metrics;

// The limit is reached by requests held inside the inner handler; the next
// one is refused, and once they leave, one is allowed again.
TEST(LoadSheddingTest, RefusesBeyondTheLimitUntilRequestsLeave) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    // A registry of its own for each pass starts both counters at 0, so absolute values can be
    // compared.
    metrics::Registry registry;
    metrics::Counter& throttled = **registry.NewCounter({"throttled", "t", {}});
    metrics::Counter& allowed = **registry.NewCounter({"allowed", "a", {}});
    testsupport::Gate release;
    testsupport::Arrivals inside;
    LoadSheddingWrapper ls(
        limit,
        [&](http::ResponseWriter& w, http::Request& r) {
          // Only "/slow" waits, so a "/fast" request let in by mistake would return 200 and fail
          // the test instead of hanging it.
          if (r.path == "/slow") {
            inside.Arrive();
            ASSERT_TRUE(release.Wait());
          }
          w.Write("served");
        },
        throttled, allowed);

    std::vector<std::thread> slow;
    for (int i = 0; i < limit; ++i) {
      slow.emplace_back([&] {
        http::ResponseRecorder w;
        http::Request r = http::NewRequest("GET", "/slow");
        ls.ServeHTTP(w, r);
        EXPECT_EQ(w.Code(), 200);
      });
    }
    // Refusal is certain only once all slow requests are inside. With limit 2 they hold places 1
    // and 2; the next request counts as 3, is refused, and brings the count back to 2.
    ASSERT_TRUE(inside.WaitFor(limit));

    http::ResponseRecorder refused;
    http::Request r = http::NewRequest("GET", "/fast");
    ls.ServeHTTP(refused, r);
    EXPECT_EQ(refused.Code(), 429);
    EXPECT_EQ(refused.Body(), "Throttled\n");
    EXPECT_EQ(refused.ResultHeader().Get("Connection"), "close");
    EXPECT_EQ(refused.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(throttled.Value(), 1);
    EXPECT_EQ(allowed.Value(), limit);
    EXPECT_EQ(ls.Inflight(), limit);

    release.Open();
    for (auto& t : slow) t.join();
    EXPECT_EQ(ls.Inflight(), 0);

    http::ResponseRecorder after;
    http::Request r2 = http::NewRequest("GET", "/fast");
    ls.ServeHTTP(after, r2);
    EXPECT_EQ(after.Code(), 200);
    EXPECT_FALSE(after.ResultHeader().Has("Connection"));
    EXPECT_EQ(throttled.Value(), 1);
    EXPECT_EQ(allowed.Value(), limit + 1);
  }
}

// Many threads at once never get more than the limit inside, and every
// request is counted exactly once.
TEST(LoadSheddingTest, ConcurrentRequestsNeverExceedTheLimit) {
  metrics::Registry registry;
  metrics::Counter& throttled = **registry.NewCounter({"throttled", "t", {}});
  metrics::Counter& allowed = **registry.NewCounter({"allowed", "a", {}});
  std::atomic<int> now = 0, most = 0;
  LoadSheddingWrapper ls(
      3,
      [&](http::ResponseWriter& w, http::Request&) {
        int n = ++now;
        // Raises `most` to n unless it is already as high. A failed exchange reloads `seen`: with
        // n = 2, if another thread stores 3 meanwhile, 2 > 3 ends the loop.
        for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
        }
        std::this_thread::yield();
        --now;
        w.Write("ok");
      },
      throttled, allowed);
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kEach = 200;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        http::ResponseRecorder w;
        http::Request r = http::NewRequest("GET", "/");
        ls.ServeHTTP(w, r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // How the 1600 requests split between the counters depends on scheduling; only their sum is
  // fixed.
  EXPECT_EQ(throttled.Value() + allowed.Value(), kThreads * kEach);
  EXPECT_EQ(ls.Inflight(), 0);
}

}  // namespace
}  // namespace sso::serverutil
