/*
 * Seals each kind of grant under a fixed key, reads it back, and checks that the readers refuse
 * what they should. The first test covers the round trip, the next two cover records of another
 * kind and the moment of expiry. The last builds access-token plaintexts by hand, damages them and
 * seals them itself, so the refusal has to come from parsing and not from the seal. Every read
 * gets its time as an argument, so no result depends on the clock.
 */
#include "oidc/grants.h"

#include <gtest/gtest.h>

#include <string>

namespace sso::oidc {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Sealer MakeSealer() { return std::move(*Sealer::New({std::string(32, 'k')})); }

TEST(GrantsTest, EachRecordReadsBackWhole) {
  Sealer sealer = MakeSealer();
  // The values hold characters that a format built on separators or escapes could trip over: a
  // query string, a "|" inside a group name, letters outside ASCII. auth_time and expires differ,
  // so swapping them would show.
  Code code{"id1",       "app",   "https://app.test/cb?x=1",    "openid groups", "n-1",
            "challenge", "alice", {"admins", "dev|ops", "ünï"}, kNow - 5,        kNow + 60};
  auto read = ReadCode(sealer, SealCode(sealer, code), kNow);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, code.id);
  EXPECT_EQ(read->client_id, code.client_id);
  EXPECT_EQ(read->redirect_uri, code.redirect_uri);
  EXPECT_EQ(read->scope, code.scope);
  EXPECT_EQ(read->nonce, code.nonce);
  EXPECT_EQ(read->code_challenge, code.code_challenge);
  EXPECT_EQ(read->user, code.user);
  EXPECT_EQ(read->groups, code.groups);
  EXPECT_EQ(read->auth_time, code.auth_time);
  EXPECT_EQ(read->expires, code.expires);

  PendingLogin login{"app", "https://app.test/cb", "openid", "st\"ate", "nonce", "", kNow + 600};
  auto pending = ReadPendingLogin(sealer, SealPendingLogin(sealer, login), kNow);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, login.state);
  EXPECT_EQ(pending->nonce, login.nonce);
  EXPECT_EQ(pending->redirect_uri, login.redirect_uri);

  // No groups at all must come back as an empty list, not as an error.
  AccessToken token{"app", "openid profile", "bob", {}, kNow + 3600};
  auto access = ReadAccessToken(sealer, SealAccessToken(sealer, token), kNow);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->user, "bob");
  EXPECT_TRUE(access->groups.empty());
  EXPECT_EQ(access->expires, token.expires);
}

// One sealer makes all three records and none has expired at kNow, so neither the key nor the time
// can explain a refusal.
TEST(GrantsTest, KindsAreNotInterchangeable) {
  Sealer sealer = MakeSealer();
  const std::string code = SealCode(sealer, Code{"i", "app", "u", "openid", "", "", "alice", {}, kNow, kNow + 60});
  const std::string token = SealAccessToken(sealer, AccessToken{"app", "openid", "alice", {}, kNow + 60});
  const std::string login = SealPendingLogin(sealer, PendingLogin{"app", "u", "openid", "", "", "", kNow + 60});
  EXPECT_EQ(ReadAccessToken(sealer, code, kNow).error(), ErrNotSealed);
  EXPECT_EQ(ReadCode(sealer, token, kNow).error(), ErrNotSealed);
  EXPECT_EQ(ReadCode(sealer, login, kNow).error(), ErrNotSealed);
  EXPECT_EQ(ReadPendingLogin(sealer, code, kNow).error(), ErrNotSealed);
}

// The expiry second itself is already too late: a code sealed until kNow + 60 reads at kNow + 59
// and is refused at kNow + 60.
TEST(GrantsTest, ExpiresAtItsTime) {
  Sealer sealer = MakeSealer();
  const std::string code = SealCode(sealer, Code{"i", "app", "u", "openid", "", "", "alice", {}, kNow, kNow + 60});
  EXPECT_TRUE(ReadCode(sealer, code, kNow + 59));
  EXPECT_EQ(ReadCode(sealer, code, kNow + 60).error(), ErrGrantExpired);
  const std::string token = SealAccessToken(sealer, AccessToken{"app", "openid", "alice", {}, kNow});
  EXPECT_EQ(ReadAccessToken(sealer, token, kNow).error(), ErrGrantExpired);
}

TEST(GrantsTest, SealedTextThatIsNotTheRecordIsRefused) {
  // Sealed with the right key and purpose, but not a well-formed record:
  // only a slip of ours could make one, and it must still not be read.
  Sealer sealer = MakeSealer();
  // Expires long after kNow, so that no case below can fail for its age.
  const std::string good = EncodeAccessToken(AccessToken{"app", "openid", "alice", {"admins"}, 1'800'000'000});
  // The undamaged body must read when sealed by hand under "access"; otherwise the refusals below
  // would prove nothing about the bodies.
  ASSERT_TRUE(ReadAccessToken(sealer, sealer.Seal("access", good), kNow));
  std::string long_length = good;
  long_length[0] = 0x7f;  // the client id's length, past the end
  std::string padded_length = good;
  padded_length.replace(0, 1, "\x83\x00");  // 3 in two bytes: not the shortest form
  std::string many_groups = EncodeAccessToken(AccessToken{"app", "openid", "alice", {}, 1'800'000'000});
  // With no groups, the count is the byte just before the last eight.
  many_groups[many_groups.size() - 9] = 0x7f;  // the group count, past the end
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte left over", good + "x"},
      {"a length past the end", long_length},
      {"a length not in its shortest form", padded_length},
      {"a count past the end", many_groups},
      {"a code's fields", EncodeCode(Code{"i", "app", "u", "openid", "", "", "alice", {}, kNow, kNow + 60})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAccessToken(sealer, sealer.Seal("access", c.body), kNow).error(), ErrNotSealed);
  }
}

}  // namespace
}  // namespace sso::oidc
