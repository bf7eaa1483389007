#include "platform/http/input_budget.h"

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sso::platform::http {
namespace {

// Holders of one budget, each counting how often it was condemned.
struct Holders {
  explicit Holders(size_t limit, size_t n) : budget(limit), calls(n) {
    for (size_t i = 0; i < n; ++i) {
      holders.push_back(std::make_unique<InputBudget::Holder>(budget, [this, i] { ++calls[i]; }));
    }
  }
  InputBudget::Holder& operator[](size_t i) { return *holders[i]; }
  std::vector<bool> Condemned() const {
    std::vector<bool> out;
    for (const auto& h : holders) out.push_back(h->Condemned());
    return out;
  }

  InputBudget budget;
  std::vector<int> calls;
  std::vector<std::unique_ptr<InputBudget::Holder>> holders;
};

TEST(InputBudgetTest, GrowthPastTheLimitCondemnsTheLargestHolder) {
  struct Case {
    std::string name;
    std::vector<size_t> held;  // in order; the last one's growth passes the limit
    std::vector<bool> condemned;
  };
  const std::vector<Case> cases = {
      {"within the limit", {40, 30, 30}, {false, false, false}},
      {"the grower is not the largest", {60, 10, 31}, {true, false, false}},
      {"the grower is the largest", {10, 20, 71}, {false, false, true}},
      {"exactly the limit", {50, 25, 25}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holders h(100, c.held.size());
    for (size_t i = 0; i < c.held.size(); ++i) h[i].Hold(c.held[i]);
    EXPECT_EQ(h.Condemned(), c.condemned);
    for (size_t i = 0; i < c.held.size(); ++i) EXPECT_EQ(h.calls[i], c.condemned[i] ? 1 : 0) << i;
    size_t total = 0;
    for (size_t n : c.held) total += n;
    EXPECT_EQ(h.budget.Held(), total);
  }
}

// What a condemned holder is about to release is not counted again: more
// growth that fits beside it condemns no one else, until the rest alone
// passes the limit.
TEST(InputBudgetTest, CondemnedHoldersCountAsReleased) {
  Holders h(100, 3);
  h[0].Hold(80);
  h[1].Hold(30);
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{true, false, false}));
  h[2].Hold(60);  // 30 + 60 beside the condemned 80
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{true, false, false}));
  h[0].Hold(200);  // it grows before its owner has acted: still its own
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{true, false, false}));
  h[2].Hold(75);  // 105 beside it
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(h.budget.Condemnations(), 2u);

  // A condemned holder that shrinks stays condemned until it holds
  // nothing, and only then leaves the count of what is about to go.
  h[0].Hold(10);
  EXPECT_TRUE(h[0].Condemned());
  h[0].Hold(0);
  h[2].Hold(0);
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(h.budget.Held(), 30u);
  // Everything it held is counted again: 30 + 71 passes the limit.
  h[0].Hold(71);
  EXPECT_EQ(h.Condemned(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(h.calls, (std::vector<int>{2, 0, 1}));
}

TEST(InputBudgetTest, AHolderGoneReleasesWhatItHeld) {
  Holders h(100, 3);
  h[0].Hold(90);
  h[1].Hold(20);
  ASSERT_TRUE(h[0].Condemned());
  h.holders[0].reset();
  h.holders[1].reset();
  EXPECT_EQ(h.budget.Held(), 0u);
  // Nothing condemned is left behind in the count: 100 fits again.
  h[2].Hold(100);
  EXPECT_FALSE(h[2].Condemned());
  h[2].Hold(101);
  EXPECT_TRUE(h[2].Condemned());
}

// The callback runs without the budget's lock, so it may end the holder's
// owner at once, as a connection closing does.
TEST(InputBudgetTest, TheCallbackMayDestroyTheHolder) {
  InputBudget budget(100);
  std::optional<InputBudget::Holder> big;
  big.emplace(budget, [&] { big.reset(); });
  InputBudget::Holder small(budget, nullptr);
  big->Hold(90);
  small.Hold(20);
  EXPECT_FALSE(big.has_value());
  EXPECT_EQ(budget.Held(), 20u);
  EXPECT_FALSE(small.Condemned());
}

// Holders on several threads growing and shrinking at once, each giving up
// what it holds when condemned, as connections do: the totals stay exact
// and every holder ends with nothing charged.
TEST(InputBudgetTest, HoldersOnManyThreads) {
  constexpr size_t kLimit = 64 << 10;
  constexpr int kThreads = 8;
  constexpr int kHoldersEach = 5;  // up to 16 KiB each: one thread alone passes the limit
  constexpr int kRounds = 20'000;
  InputBudget budget(kLimit);
  std::atomic<int> condemned = 0;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<InputBudget::Holder>> holders;
      std::vector<size_t> held(kHoldersEach);
      for (int i = 0; i < kHoldersEach; ++i) {
        holders.push_back(std::make_unique<InputBudget::Holder>(budget, [&] { ++condemned; }));
      }
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const int i = round % kHoldersEach;
        held[i] = holders[i]->Condemned() ? 0 : (held[i] + 997 * (t + 1)) % (16 << 10);
        holders[i]->Hold(held[i]);
      }
      for (auto& h : holders) h->Hold(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(static_cast<uint64_t>(condemned.load()), budget.Condemnations());
  EXPECT_GT(budget.Condemnations(), 0u);
}

}  // namespace
}  // namespace sso::platform::http
