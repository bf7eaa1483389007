/*
 * Checks resolving, caching, failure tracking and sequencing, mostly against a scripted resolver
 * and a hand-advanced clock, so expiry is tested without real waiting. Only the DnsResolver test
 * asks the system's resolver. Where timing between threads matters, a gate holds the scripted
 * lookup while the test observes the other side, and an arrival counter tells it when the lookup
 * has begun. Answers must be set before the object under test first resolves, which trackers and
 * sharded generators do in their constructors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "clientutil/targets_internal.h"
#include "platform/core/log.h"
#include "platform/testing/sync.h"

namespace sso::clientutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Answers from a table the test edits; counts lookups; can hold them at a
// gate so that concurrent callers pile up.
class FakeResolver final : public Resolver {
 public:
  // The call is counted and announced before it waits at the gate, so a held lookup already shows
  // in `calls`. The mutex is taken only after the gate, which lets Set run meanwhile and makes a
  // held lookup return the newest answer. An unknown key yields an empty list, the same as a
  // failed lookup.
  std::vector<std::string> ResolveIP(std::string_view hostport) override {
    calls.fetch_add(1);
    entered.Arrive();
    if (gate) gate->Wait();
    std::lock_guard lock(mu);
    return answers[std::string(hostport)];
  }
  void Set(const std::string& key, std::vector<std::string> addrs) {
    std::lock_guard lock(mu);
    answers[key] = std::move(addrs);
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::atomic<int> calls{0};
  testsupport::Arrivals entered;
  // Not owned, and read without the lock: set it only while no lookup is running.
  testsupport::Gate* gate = nullptr;
};

class CaptureLogger final : public Logger {
 public:
  void Print(std::string_view line) const override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Mutable because Print is const in the interface.
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

TEST(DNSResolver, PortIsRequiredAndKeptOnEveryAddress) {
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture([&](std::string_view l) { lines.emplace_back(l); });
  DnsResolver r;
  EXPECT_THAT(r.ResolveIP("localhost"), IsEmpty());
  ASSERT_THAT(lines, ElementsAre("error parsing localhost: address localhost: missing port in address"));

  auto targets = r.ResolveIP("localhost:443");
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    EXPECT_TRUE(t == "127.0.0.1:443" || t == "[::1]:443") << t;
  }
  // Address literals come back unchanged, and IPv6 keeps the brackets that separate it from the
  // port.
  EXPECT_THAT(r.ResolveIP("127.0.0.1:8443"), ElementsAre("127.0.0.1:8443"));
  EXPECT_THAT(r.ResolveIP("[::1]:8443"), ElementsAre("[::1]:8443"));

  lines.clear();
  // The .invalid domain is reserved, so this lookup cannot succeed.
  EXPECT_THAT(r.ResolveIP("no-such-host.invalid:443"), IsEmpty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("error resolving no-such-host.invalid: "));
}

TEST(DNSCache, FreshThenStaleRefreshedInBackground) {
  platform::FakeSteadyClock clock;
  FakeResolver inner;
  inner.Set("ks:443", {"192.0.2.1:443"});
  DnsCache cache(inner, clock);

  EXPECT_THAT(cache.ResolveIP("ks:443"), ElementsAre("192.0.2.1:443"));
  inner.Set("ks:443", {"192.0.2.2:443"});
  // At 59.999 s the entry is still fresh, so the changed answer stays unseen and no second lookup
  // starts.
  clock.Advance(dnsCacheTTL - std::chrono::milliseconds(1));
  EXPECT_THAT(cache.ResolveIP("ks:443"), ElementsAre("192.0.2.1:443"));
  EXPECT_EQ(inner.calls.load(), 1);

  // Stale: the old answer at once, the new one once the refresh ran.
  clock.Advance(std::chrono::milliseconds(1));
  // Holding the refresh proves that the caller does not wait for it: an inline lookup would block
  // here forever.
  testsupport::Gate gate;
  inner.gate = &gate;
  EXPECT_THAT(cache.ResolveIP("ks:443"), ElementsAre("192.0.2.1:443"));
  // Arrivals add up over the test: the first lookup was one, the background refresh is the second.
  ASSERT_TRUE(inner.entered.WaitFor(2));
  gate.Open();
  cache.WaitIdleForTesting();
  EXPECT_EQ(inner.calls.load(), 2);
  EXPECT_THAT(cache.ResolveIP("ks:443"), ElementsAre("192.0.2.2:443"));
  // The refresh also renewed the deadline, so this read came from memory.
  EXPECT_EQ(inner.calls.load(), 2);
}

TEST(DNSCache, EmptyAnswersAreCachedButRefreshedInline) {
  platform::FakeSteadyClock clock;
  FakeResolver inner;
  DnsCache cache(inner, clock);
  EXPECT_THAT(cache.ResolveIP("ks:443"), IsEmpty());
  EXPECT_THAT(cache.ResolveIP("ks:443"), IsEmpty());
  EXPECT_EQ(inner.calls.load(), 1);

  inner.Set("ks:443", {"192.0.2.1:443"});
  // Exactly 60 s after the lookup the entry already counts as stale.
  clock.Advance(dnsCacheTTL);
  // A stale empty entry is not served: the caller waits for the lookup.
  EXPECT_THAT(cache.ResolveIP("ks:443"), ElementsAre("192.0.2.1:443"));
  EXPECT_EQ(inner.calls.load(), 2);
}

TEST(DNSCache, ConcurrentMissesShareOneLookup) {
  platform::FakeSteadyClock clock;
  FakeResolver inner;
  inner.Set("ks:443", {"192.0.2.1:443"});
  testsupport::Gate gate;
  inner.gate = &gate;
  DnsCache cache(inner, clock);

  constexpr int kCallers = 8;
  std::atomic<int> right{0};
  testsupport::Arrivals started;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      started.Arrive();
      if (cache.ResolveIP("ks:443") == std::vector<std::string>{"192.0.2.1:443"}) right.fetch_add(1);
    });
  }
  // This shows only that the threads run, not that they have reached the cache.
  ASSERT_TRUE(started.WaitFor(kCallers));
  ASSERT_TRUE(inner.entered.WaitFor(1));
  // Callers that have not yet joined the lookup by the time it ends find
  // the stored answer instead; either way, one lookup.
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), kCallers);
  EXPECT_EQ(inner.calls.load(), 1);
}

class Tracker : public ::testing::Test {
 protected:
  // Filled here because a tracker resolves in its constructor. The resolver, log and clock are
  // fixture members, so they outlive the tracker each test creates locally.
  Tracker() { inner_.Set("ks:443", {"A", "B", "C"}); }
  platform::FakeSteadyClock clock_;
  FakeResolver inner_;
  CaptureLogger log_;
};

TEST_F(Tracker, FailedTargetsComeLastAndAreNeverDropped) {
  BackendTracker tracker("ks:443", inner_, log_, clock_);
  tracker.setStatus("B", false);
  std::set<std::vector<std::string>> orders;
  // With B last, only A,C,B and C,A,B are possible. Fair shuffles would miss one of them in all
  // 200 rounds with a chance of 2^-199, so the count of two below is dependable.
  for (int i = 0; i < 200; ++i) {
    Sequence seq(tracker);
    std::vector<std::string> walked;
    for (int j = 0; j < 3; ++j) walked.push_back(*seq.Next());
    EXPECT_THAT(std::vector(walked.begin(), walked.begin() + 2), UnorderedElementsAre("A", "C"));
    EXPECT_EQ(walked[2], "B");
    // Past the end: a fresh list, ordered the same way.
    auto again = *seq.Next();
    EXPECT_TRUE(again == "A" || again == "C") << again;
    orders.insert(walked);
  }
  EXPECT_EQ(orders.size(), 2u) << "the healthy part is shuffled";
}

TEST_F(Tracker, StatusChangesAreLoggedOnce) {
  BackendTracker tracker("ks:443", inner_, log_, clock_);
  tracker.setStatus("B", false);
  // 30 s is within the retry interval, so B's mark still stands and the second failure changes
  // nothing.
  clock_.Advance(std::chrono::seconds(30));
  tracker.setStatus("B", false);
  tracker.setStatus("B", true);
  tracker.setStatus("B", true);
  // A was never marked as failed, so its success is no change either.
  tracker.setStatus("A", true);
  EXPECT_THAT(log_.lines, ElementsAre("target B failed", "target B now ok"));
}

TEST_F(Tracker, FailureMarksExpireStrictlyAfterTheRetryInterval) {
  BackendTracker tracker("ks:443", inner_, log_, clock_);
  tracker.setStatus("A", false);
  clock_.Advance(std::chrono::milliseconds(1));
  tracker.setStatus("B", false);
  // A repeated failure does not refresh the mark.
  clock_.Advance(std::chrono::seconds(59));
  // Were the mark refreshed here, A would be only 1 s old at the expiry below and would stay
  // failed.
  tracker.setStatus("A", false);
  clock_.Advance(std::chrono::seconds(1));
  // A: 60.001 s old, B: exactly 60 s.
  tracker.expireFailedTargets();
  auto targets = tracker.getTargets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2], "B");
  clock_.Advance(std::chrono::milliseconds(1));
  tracker.expireFailedTargets();
  // B's mark has expired at 60.001 s, so this success finds nothing to clear. A "now ok" line in
  // the log would mean the mark was still there.
  tracker.setStatus("B", true);
  EXPECT_THAT(log_.lines, ElementsAre("target A failed", "target B failed"));
}

TEST_F(Tracker, UpdatesKeepTheLastNonEmptyList) {
  // Replaces the fixture's answer before the constructor performs its first lookup.
  inner_.Set("ks:443", {});
  BackendTracker tracker("ks:443", inner_, log_, clock_);
  {
    Sequence seq(tracker);
    EXPECT_EQ(ErrorOf(seq.Next()), errNoTargets);
  }
  inner_.Set("ks:443", {"A"});
  // Runs the update directly instead of waiting for the tracker's thread.
  tracker.updateOnce();
  EXPECT_THAT(tracker.getTargets(), ElementsAre("A"));
  inner_.Set("ks:443", {});
  tracker.updateOnce();
  EXPECT_THAT(tracker.getTargets(), ElementsAre("A"));
  tracker.Close();
  // A second Close must be harmless.
  tracker.Close();
}

TEST(ShardedGenerator, KeepsTheResolverOrder) {
  FakeResolver inner;
  // The generator looks up the shard, a dot and the host: "s1" and "ks:443" give "s1.ks:443". Any
  // other key would get an empty list from the fake.
  inner.Set("s1.ks:443", {"C", "A", "B"});
  ShardedGenerator gen("s1", "ks:443", inner);
  gen.setStatus("C", false);
  Sequence seq(gen);
  std::vector<std::string> walked;
  // Six steps over three targets go round twice. The second round comes from the stored list,
  // hence the single lookup.
  for (int i = 0; i < 6; ++i) walked.push_back(*seq.Next());
  EXPECT_THAT(walked, ElementsAre("C", "A", "B", "C", "A", "B"));
  EXPECT_EQ(inner.calls.load(), 1);
}

TEST(Sequence, IdentifiersDiffer) {
  // No answer is set: an identifier must not depend on having targets.
  FakeResolver inner;
  ShardedGenerator gen("s", "ks:443", inner);
  EXPECT_NE(Sequence(gen).ID(), Sequence(gen).ID());
}

}  // namespace
}  // namespace sso::clientutil
