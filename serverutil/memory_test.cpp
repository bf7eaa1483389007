#include "serverutil/memory.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

namespace sso::serverutil {
namespace {

constexpr size_t kMiB = 1 << 20;

TEST(ReleasePolicy, ReleasesOnceAfterAFallFromThePeak) {
  struct Step {
    size_t in_use_mib, free_mib;
    bool due;
  };
  // Options: 4 MiB drop (or a quarter of the peak), 4 MiB free.
  const std::vector<Step> steps = {
      {10, 0, false},   // start
      {40, 1, false},   // load rises
      {38, 6, false},   // a small dip at steady load
      {41, 2, false},   // back up: the peak is now 41
      {20, 2, false},   // fallen, but nothing free to hand back
      {15, 30, true},   // fallen with pages free: release
      {15, 30, false},  // the peak started again at 15
      {18, 4, false},   // rises to a new peak of 18
      {13, 4, true},    // fallen by 5 MiB (more than a quarter of 18)
  };
  ReleasePolicy policy({.min_drop = 4 * kMiB, .min_free = 4 * kMiB});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(policy.Due({.in_use = steps[i].in_use_mib * kMiB, .free_heap = steps[i].free_mib * kMiB}), steps[i].due);
  }
}

TEST(ReleasePolicy, AQuarterOfALargePeakIsTheLeastDrop) {
  ReleasePolicy policy({.min_drop = 4 * kMiB, .min_free = 1});
  EXPECT_FALSE(policy.Due({.in_use = 400 * kMiB, .free_heap = kMiB}));
  EXPECT_FALSE(policy.Due({.in_use = 320 * kMiB, .free_heap = 80 * kMiB}));  // 80 < 100
  EXPECT_TRUE(policy.Due({.in_use = 290 * kMiB, .free_heap = 110 * kMiB}));
}

TEST(MemoryReleaser, ReleasesFromItsThreadWhenTheSamplesFall) {
  const std::vector<size_t> script = {50 * kMiB, 50 * kMiB, 10 * kMiB};  // then stays at 10
  std::atomic<size_t> next = 0;
  std::atomic<int> releases = 0;
  testsupport::Arrivals sampled, released;
  AllocatorHooks hooks{
      .sample =
          [&] {
            size_t in_use = script[std::min<size_t>(next++, script.size() - 1)];
            sampled.Arrive();
            return AllocatorHooks::Sample{.in_use = in_use, .free_heap = 40 * kMiB};
          },
      .release =
          [&] {
            ++releases;
            released.Arrive();
          },
      .heap_profile = {},
  };
  auto releaser = MemoryReleaser::Start(hooks, {.period = std::chrono::milliseconds(1)});
  ASSERT_NE(releaser, nullptr);
  ASSERT_TRUE(released.WaitFor(1));
  // Steady at 10 MiB afterwards: more periods bring no second release.
  ASSERT_TRUE(sampled.WaitFor(10));
  releaser.reset();
  EXPECT_EQ(releases, 1);
}

TEST(MemoryReleaser, NeedsBothHooks) {
  EXPECT_EQ(MemoryReleaser::Start({}), nullptr);
  EXPECT_EQ(
      MemoryReleaser::Start({.sample = [] { return AllocatorHooks::Sample{}; }, .release = {}, .heap_profile = {}}),
      nullptr);
}

// Against the allocator this build links (skipped where it cannot release):
// the property names are real and a release empties the page heap.
TEST(SystemAllocator, ReleaseHandsFreedPagesBack) {
  AllocatorHooks hooks = SystemAllocator();
  if (!hooks.release) GTEST_SKIP() << "this build's allocator keeps its memory";
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 64; ++i) {
    blocks.emplace_back(new char[kMiB]);
    blocks.back()[0] = 1;
  }
  size_t held = hooks.sample().in_use;
  EXPECT_GE(held, 64 * kMiB);
  blocks.clear();
  AllocatorHooks::Sample freed = hooks.sample();
  EXPECT_LE(freed.in_use + 60 * kMiB, held);
  EXPECT_GE(freed.free_heap, 60 * kMiB);
  hooks.release();
  EXPECT_LT(hooks.sample().free_heap, 4 * kMiB);
}

}  // namespace
}  // namespace sso::serverutil
