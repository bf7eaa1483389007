#include "server/login/attempt_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace sso::server::login {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kAddr[] = "198.51.100.7:40000";

TEST(AttemptLimiter, UserBlocksGrowThenEnd) {
  platform::FakeClock clock;
  AttemptLimiter limiter({}, clock);
  // Five failures are free; each further one blocks twice as long.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(0)) << i;
    limiter.Failed("alice", "203.0.113.1:1");
  }
  EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(0));
  const minutes blocks[] = {minutes(1),  minutes(2),  minutes(4),  minutes(8),
                            minutes(16), minutes(32), minutes(60), minutes(60)};
  for (minutes want : blocks) {
    SCOPED_TRACE(want.count());
    limiter.Failed("alice", "203.0.113.1:1");
    EXPECT_EQ(limiter.Blocked("alice", kAddr), want);
    clock.Advance(want - seconds(1));
    EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(1));
    clock.Advance(seconds(1));
    EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(0));
  }
  // Other names are not affected, and a login forgets the user's failures.
  EXPECT_EQ(limiter.Blocked("bob", kAddr), seconds(0));
  limiter.Succeeded("alice");
  limiter.Failed("alice", kAddr);
  EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(0));
}

TEST(AttemptLimiter, FailuresAreForgottenAfterAQuietHour) {
  platform::FakeClock clock;
  AttemptLimiter limiter({}, clock);
  for (int i = 0; i < 5; ++i) limiter.Failed("alice", kAddr);
  clock.Advance(minutes(60));
  limiter.Failed("alice", kAddr);
  EXPECT_EQ(limiter.Blocked("alice", kAddr), seconds(0));
}

// One address trying many names is blocked on its own count, and an IPv6
// client is counted by its /64.
TEST(AttemptLimiter, AddressesAreCountedAcrossNames) {
  platform::FakeClock clock;
  AttemptLimiter limiter({}, clock);
  for (int i = 0; i < 20; ++i)
    limiter.Failed("user" + std::to_string(i), "[2001:db8:1:2::" + std::to_string(i) + "]:5");
  EXPECT_EQ(limiter.Blocked("someone-new", "[2001:db8:1:2:ffff::1]:9"), seconds(0));
  limiter.Failed("user20", "[2001:db8:1:2::99]:5");
  EXPECT_EQ(limiter.Blocked("someone-new", "[2001:db8:1:2:ffff::1]:9"), minutes(1));
  EXPECT_EQ(limiter.Blocked("someone-new", "[2001:db8:1:3::1]:9"), seconds(0));
  EXPECT_EQ(limiter.Blocked("someone-new", kAddr), seconds(0));
  // A login of one of the names does not clear the address.
  limiter.Succeeded("user20");
  EXPECT_EQ(limiter.Blocked("someone-new", "[2001:db8:1:2::1]:9"), minutes(1));
}

TEST(AttemptLimiter, AddressKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"198.51.100.7:40000", "198.51.100.7"},
      {"198.51.100.7", "198.51.100.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      // Every IPv4-mapped client would otherwise share the one key "::/64".
      {"[::ffff:198.51.100.7]:443", "198.51.100.7"},
      {"::FFFF:198.51.100.7", "198.51.100.7"},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AddressKey(c.in), c.want);
  }
}

// Five codes per attempt, however often the attempt's cookie comes back;
// another attempt has codes of its own.
TEST(AttemptLimiter, CodesPerAttempt) {
  platform::FakeClock clock;
  AttemptLimiter limiter({}, clock);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(limiter.CodeFailed("attempt-1")) << i;
    EXPECT_FALSE(limiter.Exhausted("attempt-1"));
  }
  EXPECT_FALSE(limiter.CodeFailed("attempt-1"));
  EXPECT_TRUE(limiter.Exhausted("attempt-1"));
  EXPECT_FALSE(limiter.CodeFailed("attempt-1"));
  EXPECT_FALSE(limiter.Exhausted("attempt-2"));
  EXPECT_TRUE(limiter.CodeFailed("attempt-2"));
  // The attempt is remembered as long as its login session can live.
  clock.Advance(seconds(299));
  EXPECT_TRUE(limiter.Exhausted("attempt-1"));
}

// A flood of distinct names and addresses keeps the tables at their bound,
// dropping the entry that failed longest ago first.
TEST(AttemptLimiter, MemoryStaysBounded) {
  platform::FakeClock clock;
  AttemptLimiterOptions options;
  options.max_entries = 100;
  AttemptLimiter limiter(options, clock);
  for (int i = 0; i < 6; ++i) limiter.Failed("victim", kAddr);
  ASSERT_EQ(limiter.Blocked("victim", "192.0.2.1:1"), minutes(1));
  for (int i = 0; i < 10000; ++i) {
    limiter.Failed(std::string(200, 'x') + std::to_string(i),
                   "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1");
    limiter.CodeFailed("attempt-" + std::to_string(i));
  }
  EXPECT_LE(limiter.Size(), 300u);
  EXPECT_EQ(limiter.Blocked("victim", "192.0.2.1:1"), seconds(0));
}

TEST(AttemptLimiter, Message) {
  EXPECT_EQ(AttemptLimiter::Message(seconds(1)), "Too many attempts; try again in 1 minutes.");
  EXPECT_EQ(AttemptLimiter::Message(seconds(61)), "Too many attempts; try again in 2 minutes.");
  EXPECT_EQ(AttemptLimiter::Message(minutes(60)), "Too many attempts; try again in 60 minutes.");
}

}  // namespace
}  // namespace sso::server::login
