/*
 * Drives ExpiringKeys with plain numbers as times to pin down when a key counts as expired and
 * when it is dropped.
 */
#include "platform/core/expiring_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace sso::platform {
namespace {

TEST(ExpiringKeysTest, KeyHeldUntilItsTimeThenFree) {
  ExpiringKeys keys;
  EXPECT_TRUE(keys.Put("code", 7, 160, 100));
  // False reports the earlier key, yet the new value is stored, as the 8 below shows.
  EXPECT_FALSE(keys.Put("code", 8, 160, 159)) << "a key still held is refused";
  EXPECT_EQ(keys.Get("code", 159), 8);
  EXPECT_EQ(keys.Get("code", 160), std::nullopt) << "expired at its time";
  EXPECT_TRUE(keys.Put("code", 9, 220, 160)) << "an expired key may be added again";
  EXPECT_EQ(keys.Get("code", 200), 9);
}

TEST(ExpiringKeysTest, ExpiredKeysAreDroppedAsOthersArrive) {
  ExpiringKeys keys;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(keys.Put("k" + std::to_string(i), 0, 100 + i, 0));
  EXPECT_EQ(keys.Size(), 100u);
  // At 150 the keys expiring at 100..150 go; the replaced key keeps one entry.
  ASSERT_TRUE(keys.Put("new", 0, 300, 150));
  // k0 to k50 are 51 keys; 49 stay and new joins them.
  EXPECT_EQ(keys.Size(), 50u);
  ASSERT_FALSE(keys.Put("k99", 0, 400, 150));
  // Drops k51 to k98, whose times are 151 to 198.
  ASSERT_TRUE(keys.Put("later", 0, 500, 250));
  EXPECT_EQ(keys.Size(), 3u) << "new, k99 and later";
  EXPECT_EQ(keys.Get("k99", 399), 0) << "k99 was moved to 400, not dropped with its old time 199";
}

}  // namespace
}  // namespace sso::platform
