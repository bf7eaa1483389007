#include "oidc/client_secret.h"

#include <gtest/gtest.h>

#include <vector>

namespace sso::oidc {
namespace {

// A hash is salted (two of one secret differ), verifies its own secret
// only, and has the cost the configuration checks accept.
TEST(ClientSecretTest, HashesVerifyTheirSecretOnly) {
  auto hash = HashClientSecret("correct horse battery staple");
  auto again = HashClientSecret("correct horse battery staple");
  ASSERT_TRUE(hash.has_value() && again.has_value());
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_NE(*hash, *again);
  EXPECT_TRUE(CheckClientSecretHash(*hash).has_value());

  EXPECT_TRUE(VerifyClientSecret(*hash, "correct horse battery staple"));
  EXPECT_TRUE(VerifyClientSecret(*again, "correct horse battery staple"));
  for (std::string_view wrong :
       {"", "correct horse battery stapl", "correct horse battery staple ", "Correct horse battery staple"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(VerifyClientSecret(*hash, wrong));
  }
  EXPECT_FALSE(HashClientSecret("").has_value());
}

// Only hashes of bounded cost pass, so a configuration cannot make each
// token request hash for seconds or with gigabytes.
TEST(ClientSecretTest, ChecksTheHashesForm) {
  const std::string good = HashClientSecret("s3cret-s3cret").value();
  const std::string tail = good.substr(good.find("p=1$") + 3);  // "$salt$hash"
  struct Case {
    std::string name;
    std::string hash;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ours", good, true},
      {"lighter", "$argon2id$v=19$m=8192,t=1,p=1" + tail, true},
      {"the bound", "$argon2id$v=19$m=65536,t=4,p=1" + tail, true},
      {"too much memory", "$argon2id$v=19$m=65537,t=2,p=1" + tail, false},
      {"a gigabyte", "$argon2id$v=19$m=1048576,t=2,p=1" + tail, false},
      {"too many passes", "$argon2id$v=19$m=19456,t=5,p=1" + tail, false},
      {"lanes", "$argon2id$v=19$m=19456,t=2,p=2" + tail, false},
      {"argon2i", "$argon2i$v=19$m=19456,t=2,p=1" + tail, false},
      {"old version", "$argon2id$v=16$m=19456,t=2,p=1" + tail, false},
      {"no salt", "$argon2id$v=19$m=19456,t=2,p=1", false},
      {"number overflow", "$argon2id$v=19$m=99999999999999999999999,t=2,p=1" + tail, false},
      {"crypt(3)", "$6$salt$abcdefghijklmnop", false},
      {"the secret itself", "s3cret-s3cret", false},
      {"empty", "", false},
      {"over the string size", good + std::string(128, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckClientSecretHash(c.hash);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().String().find(tail), std::string::npos);
      EXPECT_FALSE(VerifyClientSecret(c.hash, "s3cret-s3cret"));
    }
  }
}

TEST(ClientSecretTest, CacheKnowsOnlyVerifiedSecrets) {
  const std::string hash = HashClientSecret("first-client-secret").value();
  const std::string other = HashClientSecret("other-client-secret").value();
  ClientSecretCache cache;
  EXPECT_FALSE(cache.Known(hash, "first-client-secret"));
  EXPECT_FALSE(cache.Verify(hash, "wrong"));
  EXPECT_FALSE(cache.Known(hash, "wrong"));
  EXPECT_FALSE(cache.Known(hash, "first-client-secret"));

  EXPECT_TRUE(cache.Verify(hash, "first-client-secret"));
  EXPECT_TRUE(cache.Known(hash, "first-client-secret"));
  EXPECT_FALSE(cache.Known(hash, "first-client-secreT"));
  EXPECT_FALSE(cache.Known(hash, ""));
  // Known for one client's hash says nothing about another's.
  EXPECT_FALSE(cache.Known(other, "first-client-secret"));
  EXPECT_FALSE(cache.Known(other, "other-client-secret"));
  // A failed attempt does not forget the verified secret.
  EXPECT_FALSE(cache.Verify(hash, "wrong"));
  EXPECT_TRUE(cache.Known(hash, "first-client-secret"));
  // Another cache has its own key and knows nothing yet.
  ClientSecretCache fresh;
  EXPECT_FALSE(fresh.Known(hash, "first-client-secret"));
}

}  // namespace
}  // namespace sso::oidc
