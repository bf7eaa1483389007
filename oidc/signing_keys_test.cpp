/*
 * Exercises SigningKeys with freshly generated keys written to a temporary directory. WriteKey
 * returns both the key and its path, so a test can load the file and then compare kids with the
 * key it came from. The first test follows a roll-over from loading through publishing to
 * verifying; the others cover a missing algorithm and the inputs that Load and FromKeys refuse.
 * The refusal cases also search the error text for key material.
 */
#include "oidc/signing_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "platform/core/file.h"
#include "platform/testing/temp_dir.h"

namespace sso::platform {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in Error's own namespace. A
// failed comparison then prints the message.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.message() << '"'; }
}  // namespace sso::platform

namespace sso::oidc {
namespace {

using nlohmann::json;

// A generated key together with the file that holds its private PEM.
struct KeyFile {
  JwsKey key;
  std::string path;
};

// The chmod sets the exact mode whatever the process umask is, which matters because Load judges
// the file by its mode.
KeyFile WriteKey(testsupport::TempDir& dir, std::string_view name, JwsAlgorithm alg, uint32_t mode = 0600) {
  JwsKey key = JwsKey::Generate(alg).value();
  std::string path = dir.WriteFile(name, key.PrivatePem().value(), mode);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return {key, path};
}

// A roll-over in progress: the current ES256 key, the next one, and an
// EdDSA key. The first signs; the JWKS lists all three; a client that
// knows only the JWKS verifies what any of them signed.
TEST(SigningKeysTest, FirstKeySignsAndAllArePublished) {
  testsupport::TempDir dir;
  KeyFile current = WriteKey(dir, "current.pem", JwsAlgorithm::kES256);
  // Owner read-only, to show that 0400 is accepted as well as 0600.
  KeyFile next = WriteKey(dir, "next.pem", JwsAlgorithm::kES256, 0400);
  KeyFile ed = WriteKey(dir, "ed.pem", JwsAlgorithm::kEdDSA);
  auto keys = SigningKeys::Load({current.path, next.path, ed.path});
  ASSERT_TRUE(keys.has_value()) << keys.error().message();

  EXPECT_EQ(keys->signing_key().kid(), current.key.kid());
  // Two keys have this algorithm, and the one listed first wins.
  EXPECT_EQ(keys->SigningKeyFor(JwsAlgorithm::kES256)->kid(), current.key.kid());
  EXPECT_EQ(keys->SigningKeyFor(JwsAlgorithm::kEdDSA)->kid(), ed.key.kid());
  // Three keys but two names: the second ES256 key adds nothing.
  EXPECT_EQ(keys->algorithms(), (std::vector<std::string>{"ES256", "EdDSA"}));

  const json jwks = json::parse(keys->jwks_json());
  // "keys" must be the only member of the document.
  ASSERT_EQ(jwks.size(), 1u);
  ASSERT_EQ(jwks["keys"].size(), 3u);
  const std::vector<std::string> kids = {current.key.kid(), next.key.kid(), ed.key.kid()};
  std::vector<JwsKey> published;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& jwk = jwks["keys"][i];
    EXPECT_EQ(jwk["kid"], kids[i]);
    EXPECT_EQ(jwk["use"], "sig");
    // In a JWK, "d" holds the private key, so it must not appear in what is published.
    EXPECT_FALSE(jwk.contains("d"));
    // The first two keys are P-256, whose public point has both x and y; an Ed25519 public key is
    // a single value and has no "y".
    if (i < 2) {
      EXPECT_EQ(jwk["kty"], "EC");
      EXPECT_EQ(jwk["crv"], "P-256");
      EXPECT_EQ(jwk["alg"], "ES256");
      EXPECT_TRUE(jwk.contains("y"));
    } else {
      EXPECT_EQ(jwk["kty"], "OKP");
      EXPECT_EQ(jwk["crv"], "Ed25519");
      EXPECT_EQ(jwk["alg"], "EdDSA");
      EXPECT_FALSE(jwk.contains("y"));
    }
    // Rebuilt from the published JSON alone, so the checks below rely on nothing a client could
    // not fetch.
    published.push_back(JwsKey::FromJwk(jwk).value());
  }

  const nlohmann::ordered_json claims = {{"sub", "alice"}};
  auto by_default = keys->Sign(claims);
  auto by_ed = keys->Sign(claims, JwsAlgorithm::kEdDSA);
  ASSERT_TRUE(by_default.has_value() && by_ed.has_value());
  auto checked = VerifyJws(*by_default, published);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  // The kid of the key that verified shows which one signed: the first by default, and the Ed25519
  // key when EdDSA was asked for.
  EXPECT_EQ(checked->key->kid(), current.key.kid());
  checked = VerifyJws(*by_ed, published);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(checked->key->kid(), ed.key.kid());

  // A token the next key signed (after the roll-over) verifies already.
  auto by_next = SignJwt(next.key, claims);
  // Signed with the next key directly, because keys->Sign would pick the current one for ES256.
  EXPECT_TRUE(keys->Verify(*by_next).has_value());
  EXPECT_TRUE(keys->Verify(*by_ed).has_value());
  // A valid ES256 signature from a key outside the set: the algorithm matches, yet the error must
  // say that the key is unknown.
  auto foreign = SignJwt(JwsKey::Generate(JwsAlgorithm::kES256).value(), claims);
  EXPECT_EQ(ErrorOf(keys->Verify(*foreign)), ErrJwtUnknownKey);
}

TEST(SigningKeysTest, SignsWithAnAlgorithmOnlyWhenAKeyHasIt) {
  auto keys = SigningKeys::FromKeys({JwsKey::Generate(JwsAlgorithm::kEdDSA).value()});
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->SigningKeyFor(JwsAlgorithm::kES256), nullptr);
  auto refused = keys->Sign({{"sub", "a"}}, JwsAlgorithm::kES256);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no ES256 signing key");
  // Without a requested algorithm the first key signs, whatever its type, so the same set that
  // refused ES256 works here.
  EXPECT_TRUE(keys->Sign({{"sub", "a"}}).has_value());
}

// Every refusal names the file and never repeats what it holds.
TEST(SigningKeysTest, RefusesKeyFilesThatCannotServe) {
  testsupport::TempDir dir;
  KeyFile good = WriteKey(dir, "good.pem", JwsAlgorithm::kES256);
  KeyFile open = WriteKey(dir, "open.pem", JwsAlgorithm::kES256, 0640);
  // The same PEM under a second name: the paths differ but the kid does not, and that is what Load
  // compares.
  const std::string copy = dir.WriteFile("copy.pem", good.key.PrivatePem().value(), 0600);
  // The marker in this text is searched for in each error below, to show that file content does
  // not leak into messages.
  const std::string garbage = dir.WriteFile("garbage.pem", "not a key: s3cr3t-material\n", 0600);
  const std::string pub =
      dir.WriteFile("public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0600);
  // One byte over the limit: 65537.
  const std::string big = dir.WriteFile("big.pem", std::string(kMaxKeyFileSize + 1, 'k'), 0600);

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string message_part;
  };
  // With no paths the loop in Load does not run, so "no signing key" comes from FromKeys; the
  // other messages arise while a file is read or parsed. Where two files are listed, the first is
  // good, so the error has to name the second.
  const std::vector<Case> cases = {
      {"no files", {}, "no signing key"},
      {"readable by group", {good.path, open.path}, "read " + open.path + ": mode 0640: file open to group or others"},
      {"missing", {dir.Path("missing.pem")}, "open " + dir.Path("missing.pem") + ": No such file or directory"},
      {"the same key twice", {good.path, copy}, copy + ": the same key as an earlier file"},
      {"not a key", {garbage}, garbage + ": no unencrypted PEM private key"},
      {"a public key", {pub}, pub + ": no unencrypted PEM private key"},
      {"too large", {big}, "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SigningKeys::Load(c.paths);
    ASSERT_FALSE(got.has_value());
    const std::string message = got.error().String();
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(message.find("BEGIN"), std::string::npos);
  }
  // Load passes on the file reader's error unchanged, so a caller can test for its kind and need
  // not match the text.
  EXPECT_TRUE(Is(SigningKeys::Load({open.path}).error(), platform::ErrFileNotPrivate));

  // Going through the public JWK drops the private half. The key keeps its kid but can no longer
  // sign, which is what FromKeys tests.
  auto public_only = SigningKeys::FromKeys({JwsKey::FromJwk(json::parse(good.key.public_jwk().dump())).value()});
  ASSERT_FALSE(public_only.has_value());
  EXPECT_EQ(public_only.error().String(), "signing key " + good.key.kid() + " is a public key");
}

}  // namespace
}  // namespace sso::oidc
