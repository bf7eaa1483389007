#include "oidc/grants.h"

#include <gtest/gtest.h>

#include <string>

namespace sso::oidc {
namespace {

constexpr int64_t kNow = 1'700'000'000;

Sealer MakeSealer() { return std::move(*Sealer::New({std::string(32, 'k')})); }

TEST(GrantsTest, EachRecordReadsBackWhole) {
  Sealer sealer = MakeSealer();
  Code code{"id1", "app", "https://app.test/cb?x=1", "openid groups", "n-1", "challenge", "alice",
            {"admins", "dev|ops", "ünï"}, kNow - 5, kNow + 60};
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

  AccessToken token{"app", "openid profile", "bob", {}, kNow + 3600};
  auto access = ReadAccessToken(sealer, SealAccessToken(sealer, token), kNow);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->user, "bob");
  EXPECT_TRUE(access->groups.empty());
  EXPECT_EQ(access->expires, token.expires);
}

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
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      R"({"c":"app","s":"openid","u":"alice","g":[]})",                       // no expiry
      R"({"c":"app","s":"openid","u":"alice","g":[],"e":"1800000000"})",      // expiry as a string
      R"({"c":"app","s":"openid","u":"alice","g":[1],"e":1800000000})",       // a group not a string
      R"({"c":"app","s":"openid","u":["alice"],"g":[],"e":1800000000})",      // user not a string
      R"({"c":"app","s":"openid","u":"alice","g":"admins","e":1800000000})",  // groups not a list
      R"({"c":"app","s":"openid","u":"alice","g":[],"e":1.8e9})",             // expiry not an integer
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ReadAccessToken(sealer, sealer.Seal("access", body), kNow).error(), ErrNotSealed);
  }
  EXPECT_TRUE(ReadAccessToken(sealer, sealer.Seal("access", R"({"c":"app","s":"openid","u":"alice","g":[],"e":1800000000})"), kNow));
}

}  // namespace
}  // namespace sso::oidc
