/*
 * Checks sealing from the caller's side: round trips, separation by purpose, rotation of secrets,
 * and the refusal of altered or malformed text. Each test builds its own Sealer through
 * MakeSealer, except the last, which expects New to fail. Refusals are compared with ErrNotSealed
 * itself, so a cause that gained an error of its own would show up here.
 */
#include "oidc/seal.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/base64.h"

namespace sso::oidc {
namespace {

// Exactly the 32-byte minimum. kNew is longer but still under 64 bytes, so both key BLAKE2b
// without being hashed first.
const std::string kOld(32, 'o');
const std::string kNew(40, 'n');

Sealer MakeSealer(const std::vector<std::string>& secrets) {
  auto sealer = Sealer::New(secrets);
  EXPECT_TRUE(sealer) << sealer.error().message();
  return std::move(*sealer);
}

TEST(SealTest, OpensWhatItSealedForTheSamePurposeOnly) {
  Sealer sealer = MakeSealer({kOld});
  const std::string sealed = sealer.Seal("code", "payload");
  auto opened = sealer.Open("code", sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "payload");
  EXPECT_NE(sealer.Seal("code", "payload"), sealed) << "a fresh nonce each time";
  EXPECT_EQ(sealer.Open("access", sealed).error(), ErrNotSealed) << "a code is not an access token";
  // A purpose that merely extends the right one is refused too, as the whole of it is
  // authenticated.
  EXPECT_EQ(sealer.Open("codex", sealed).error(), ErrNotSealed);
  // The length depends on the text's length alone: an empty one gives 41 bytes, or 55 characters.
  EXPECT_EQ(sealer.Seal("code", "").size(), sealer.Seal("code", "").size());
  EXPECT_EQ(*sealer.Open("code", sealer.Seal("code", "")), "");
}

TEST(SealTest, RotationSealsWithTheFirstAndOpensWithEvery) {
  Sealer old_only = MakeSealer({kOld});
  Sealer rotated = MakeSealer({kNew, kOld});
  Sealer new_only = MakeSealer({kNew});
  const std::string by_old = old_only.Seal("code", "x");
  const std::string by_rotated = rotated.Seal("code", "y");
  EXPECT_EQ(*rotated.Open("code", by_old), "x") << "old codes still open during the roll-over";
  EXPECT_EQ(*new_only.Open("code", by_rotated), "y") << "the first secret seals";
  EXPECT_EQ(old_only.Open("code", by_rotated).error(), ErrNotSealed);
  EXPECT_EQ(new_only.Open("code", by_old).error(), ErrNotSealed) << "a dropped secret opens nothing";
  // A secret longer than BLAKE2b's key is hashed first, and still its own key.
  Sealer long_a = MakeSealer({std::string(100, 'a')});
  // The two secrets differ only in their 100th byte, so cutting them to 64 bytes would give both
  // the same key.
  Sealer long_b = MakeSealer({std::string(99, 'a') + "b"});
  EXPECT_EQ(long_b.Open("code", long_a.Seal("code", "z")).error(), ErrNotSealed);
}

TEST(SealTest, AnyChangedCharacterIsRefused) {
  Sealer sealer = MakeSealer({kOld});
  const std::string sealed = sealer.Seal("code", "the user and their groups");
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i + 1 < sealed.size(); ++i) {
    // Two candidates leave at least one real change at every position. Position 0 already holds
    // 'A', since the top six bits of the version byte 1 are zero, so only '_' is tried there.
    for (char c : {'A', '_'}) {
      std::string bad = sealed;
      if (bad[i] == c) continue;
      bad[i] = c;
      ASSERT_EQ(sealer.Open("code", bad).error(), ErrNotSealed) << "position " << i;
    }
  }
  // The last character carries spare bits: only changes to the bytes count.
  for (char c : kAlphabet) {
    std::string bad = sealed;
    bad.back() = c;
    auto opened = sealer.Open("code", bad);
    // The original character is among those tried. A refusal passes; a text that opens has to read
    // the same.
    if (opened) {
      EXPECT_EQ(*opened, "the user and their groups");
    }
  }
}

TEST(SealTest, MalformedInputIsRefusedAlike) {
  Sealer sealer = MakeSealer({kOld});
  const std::string sealed = sealer.Seal("code", "p");
  std::string with_break = sealed;
  // The decoder would skip the break and return the valid bytes, so this case depends on Open's
  // own test for line breaks.
  with_break.insert(10, "\n");
  const std::string raw = *platform::Base64Decode(sealed, platform::Base64::kRawURL);
  std::string other_version = raw;
  other_version[0] = 2;
  // One byte of text seals to 42 bytes, or 56 characters. Four characters fewer leave 39 bytes,
  // under the minimum of 41, as are the 30 bytes of the shorter case.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "!!!!"},
      {"padding", sealed + "=="},
      {"a line break", with_break},
      {"truncated", sealed.substr(0, sealed.size() - 4)},
      {"shorter than nonce and tag", platform::Base64Encode(raw.substr(0, 30), platform::Base64::kRawURL)},
      {"another version", platform::Base64Encode(other_version, platform::Base64::kRawURL)},
      {"over the bound", std::string(kMaxSealedSize + 1, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sealer.Open("code", c.text).error(), ErrNotSealed);
  }
}

TEST(SealTest, RefusesWeakOrMissingSecrets) {
  EXPECT_FALSE(Sealer::New({}));
  // A good first secret does not excuse the second, which is one byte under the minimum.
  EXPECT_FALSE(Sealer::New({kNew, std::string(31, 's')}));
}

}  // namespace
}  // namespace sso::oidc
