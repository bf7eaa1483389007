/*
 * Checks, with hooks that only count their calls, that nested scopes reach them once and that a
 * scope on a thread without hooks leaves them alone.
 */
#include "platform/core/blocking.h"

#include <thread>

#include <gtest/gtest.h>

namespace sso::platform {
namespace {

struct CountingHooks final : BlockingHooks {
  int entered = 0;
  int left = 0;
  void EnterBlocking() noexcept override { ++entered; }
  void LeaveBlocking() noexcept override { ++left; }
};

TEST(BlockingScopeTest, OnlyTheOutermostScopeCallsTheHooks) {
  CountingHooks hooks;
  ASSERT_EQ(SetThreadBlockingHooks(&hooks), nullptr);
  {
    BlockingScope outer;
    EXPECT_EQ(hooks.entered, 1);
    {
      BlockingScope inner;
      EXPECT_EQ(hooks.entered, 1);
    }
    EXPECT_EQ(hooks.left, 0);
  }
  EXPECT_EQ(hooks.left, 1);
  { BlockingScope again; }
  EXPECT_EQ(hooks.entered, 2);
  EXPECT_EQ(hooks.left, 2);
  // Removing the hooks before the local object dies matters: the thread would otherwise keep a
  // dangling pointer.
  EXPECT_EQ(SetThreadBlockingHooks(nullptr), &hooks);
}

TEST(BlockingScopeTest, HooksBelongToTheThreadThatInstalledThem) {
  CountingHooks hooks;
  SetThreadBlockingHooks(&hooks);
  // join() orders the other thread's work before the plain int is read.
  std::thread([] { BlockingScope elsewhere; }).join();
  SetThreadBlockingHooks(nullptr);
  EXPECT_EQ(hooks.entered, 0);
  { BlockingScope without_hooks; }
  EXPECT_EQ(hooks.entered, 0);
}

}  // namespace
}  // namespace sso::platform
