#include "oidc/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "oidc/jwt_internal.h"
#include "platform/core/base64.h"
#include "platform/testing/temp_dir.h"

namespace sso::platform {
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.message() << '"'; }
}  // namespace sso::platform

namespace sso::oidc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Base64;
using platform::Base64Decode;
using platform::Base64Encode;
using platform::Fail;

std::string B64(std::string_view bytes) { return Base64Encode(bytes, Base64::kRawURL); }

JwsKey Must(Result<JwsKey> key) {
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return std::move(key.value());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// RFC 8037, appendix A: the Ed25519 key, its thumbprint, and the JWS of
// "Example of Ed25519 signing" (Ed25519 is deterministic: an exact answer).
TEST(JwtTest, Rfc8037Ed25519KnownAnswer) {
  const json private_jwk = {{"kty", "OKP"},
                            {"crv", "Ed25519"},
                            {"d", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"},
                            {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  const std::string expected =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

  JwsKey key = Must(JwsKey::FromJwk(private_jwk));
  EXPECT_EQ(key.algorithm(), JwsAlgorithm::kEdDSA);
  EXPECT_TRUE(key.can_sign());
  EXPECT_EQ(key.kid(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
  EXPECT_EQ(key.public_jwk().dump(),
            R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
            R"("kid":"kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k","use":"sig","alg":"EdDSA"})");
  EXPECT_EQ(SignJws(key, ordered_json::object(), "Example of Ed25519 signing").value_or(""), expected);

  // The public half alone verifies it; the header has no kid, so only a
  // set of one key is tried.
  JwsKey pub = Must(JwsKey::FromJwk({{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", private_jwk["x"]}}));
  EXPECT_FALSE(pub.can_sign());
  auto verified = VerifyJws(expected, std::span(&pub, 1));
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(verified->payload, "Example of Ed25519 signing");
  EXPECT_EQ(verified->key, &pub);
}

// RFC 7515, appendix A.3: an ES256 JWS made elsewhere verifies, with the
// public key and with the full key (whose "d" must fit its "x" and "y").
TEST(JwtTest, Rfc7515Es256KnownAnswer) {
  const std::string token =
      "eyJhbGciOiJFUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  json jwk = {{"kty", "EC"},
              {"crv", "P-256"},
              {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
              {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};
  for (bool with_d : {false, true}) {
    SCOPED_TRACE(with_d ? "private" : "public");
    if (with_d) jwk["d"] = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
    JwsKey key = Must(JwsKey::FromJwk(jwk));
    EXPECT_EQ(key.algorithm(), JwsAlgorithm::kES256);
    EXPECT_EQ(key.can_sign(), with_d);
    auto claims = VerifyJwt(token, std::span(&key, 1));
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    EXPECT_EQ((*claims)["iss"], "joe");
    EXPECT_EQ((*claims)["exp"], 1300819380);
  }
}

// Tokens Node's crypto made with the two RFC keys (the ECDSA signature in
// its "ieee-p1363" R||S form): ours verifies both, and our EdDSA JWT of
// the same claims is the same string, header and kid included.
TEST(JwtTest, AgreesWithNodesCrypto) {
  const std::string claims =
      R"({"iss":"https://oidc.example.com","sub":"alice","aud":"wiki","exp":1700003600,"iat":1700000000,)"
      R"("nonce":"n-0S6_WzA2Mj","groups":["admins","dev"]})";
  const std::string node_es256 =
      "eyJhbGciOiJFUzI1NiIsImtpZCI6Im9LSXl3dkdVcFRWVHl4TVEzYndJSWVRVXVkZnJfQ2tMTWpDRTE5RUNELVUiLCJ0eXAiOiJKV1QifQ."
      "eyJpc3MiOiJodHRwczovL29pZGMuZXhhbXBsZS5jb20iLCJzdWIiOiJhbGljZSIsImF1ZCI6Indpa2kiLCJleHAiOjE3MDAwMDM2MDAsImlhdC"
      "I6MTcwMDAwMDAwMCwibm9uY2UiOiJuLTBTNl9XekEyTWoiLCJncm91cHMiOlsiYWRtaW5zIiwiZGV2Il19."
      "E6CpVPN1zszsg_H81ELsD7c3R_HTDD_s0-S9VNH6tKVe8pAUhJMXUdeYgtb7ElIoweBKVQkiw28MB8i38mcPjA";
  const std::string node_eddsa =
      "eyJhbGciOiJFZERTQSIsImtpZCI6ImtQcktfcW14VldhWVZBOXd3QkY2SXVvM3ZWeno3VHhIQ1R3WEJ5Z3JTNGsiLCJ0eXAiOiJKV1QifQ."
      "eyJpc3MiOiJodHRwczovL29pZGMuZXhhbXBsZS5jb20iLCJzdWIiOiJhbGljZSIsImF1ZCI6Indpa2kiLCJleHAiOjE3MDAwMDM2MDAsImlhdC"
      "I6MTcwMDAwMDAwMCwibm9uY2UiOiJuLTBTNl9XekEyTWoiLCJncm91cHMiOlsiYWRtaW5zIiwiZGV2Il19."
      "1rBxdv2oUrbed5Na17jZ8YHQtaqm69PPoQoPDp__NY7w6Ko4XN0X7xtYzd0knGMdey01kvJzAg0r2CfdbpdPCw";
  JwsKey es = Must(JwsKey::FromJwk({{"kty", "EC"},
                                    {"crv", "P-256"},
                                    {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                                    {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}}));
  JwsKey ed = Must(JwsKey::FromJwk({{"kty", "OKP"},
                                    {"crv", "Ed25519"},
                                    {"d", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"},
                                    {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}}));
  EXPECT_EQ(es.kid(), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  const std::vector<JwsKey> keys = {es, ed};
  for (const std::string& token : {node_es256, node_eddsa}) {
    auto got = VerifyJwt(token, keys);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, json::parse(claims));
  }
  EXPECT_EQ(SignJwt(ed, ordered_json::parse(claims)).value_or(""), node_eddsa);
}

// RFC 7638, section 3.1: the thumbprint of the RSA example key, whatever
// the members beside the required ones.
TEST(JwtTest, Rfc7638Thumbprint) {
  const json jwk = {
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3"
       "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZ"
       "Hzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
       "kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  EXPECT_EQ(JwkThumbprint(jwk).value_or(""), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_FALSE(JwkThumbprint({{"kty", "RSA"}, {"e", "AQAB"}}).has_value());
  EXPECT_FALSE(JwkThumbprint({{"kty", "oct"}, {"k", "AQAB"}}).has_value());
  EXPECT_FALSE(JwkThumbprint(json::array()).has_value());
}

// A JWT signed here verifies here, through its PEM form too, with the
// header a client expects and a 64-byte signature.
TEST(JwtTest, SignsAndVerifiesWithEitherAlgorithm) {
  for (JwsAlgorithm alg : {JwsAlgorithm::kES256, JwsAlgorithm::kEdDSA}) {
    SCOPED_TRACE(AlgorithmName(alg));
    JwsKey key = Must(JwsKey::Generate(alg));
    ASSERT_EQ(key.algorithm(), alg);
    const ordered_json claims = {{"iss", "https://sso.example.com"}, {"sub", "alice"}, {"groups", {"a", "b"}}};
    auto token = SignJwt(key, claims);
    ASSERT_TRUE(token.has_value()) << token.error().message();

    const size_t dot = token->find('.');
    EXPECT_EQ(json::parse(Base64Decode(token->substr(0, dot), Base64::kRawURL).value()),
              json({{"alg", AlgorithmName(alg)}, {"kid", key.kid()}, {"typ", "JWT"}}));
    EXPECT_EQ(Base64Decode(token->substr(token->rfind('.') + 1), Base64::kRawURL).value().size(), 64u);
    EXPECT_EQ(key.kid(), JwkThumbprint(json::parse(key.public_jwk().dump())).value());

    auto got = VerifyJwt(*token, std::span(&key, 1));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, json::parse(claims.dump()));

    auto pem = key.PrivatePem();
    ASSERT_TRUE(pem.has_value());
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    JwsKey reloaded = Must(JwsKey::FromPem(*pem));
    EXPECT_EQ(reloaded.kid(), key.kid());
    EXPECT_TRUE(VerifyJwt(*token, std::span(&reloaded, 1)).has_value());
    auto resigned = SignJwt(reloaded, claims);
    ASSERT_TRUE(resigned.has_value());
    EXPECT_TRUE(VerifyJwt(*resigned, std::span(&key, 1)).has_value());

    // The public JWK alone verifies, as a client holding the JWKS does.
    JwsKey pub = Must(JwsKey::FromJwk(json::parse(key.public_jwk().dump())));
    EXPECT_EQ(pub.kid(), key.kid());
    EXPECT_TRUE(VerifyJwt(*token, std::span(&pub, 1)).has_value());
    EXPECT_FALSE(pub.Sign("x").has_value());
    EXPECT_FALSE(pub.PrivatePem().has_value());
  }
}

// One key signs and verifies from many threads at once (each call works
// on its own copy of the key's prepared context); every token checks out.
TEST(JwtTest, SignsAndVerifiesFromManyThreadsAtOnce) {
  for (JwsAlgorithm alg : {JwsAlgorithm::kES256, JwsAlgorithm::kEdDSA}) {
    SCOPED_TRACE(AlgorithmName(alg));
    const JwsKey key = Must(JwsKey::Generate(alg));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto token = SignJwt(key, {{"sub", "user" + std::to_string(t)}, {"i", i}});
          auto claims = token ? VerifyJwt(*token, std::span(&key, 1)) : Fail(token.error());
          if (claims && (*claims)["i"] == i && (*claims)["sub"] == "user" + std::to_string(t)) ++good;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 8 * 50);
  }
}

// Changing any one character of a token, to any other character of the
// alphabet or a dot, makes it fail: no forgery by editing, and no second
// spelling of the same token (the last character's spare bits included).
TEST(JwtTest, AnyChangedCharacterIsRefused) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  for (JwsAlgorithm alg : {JwsAlgorithm::kES256, JwsAlgorithm::kEdDSA}) {
    SCOPED_TRACE(AlgorithmName(alg));
    JwsKey key = Must(JwsKey::Generate(alg));
    const std::string token = SignJwt(key, {{"sub", "alice"}, {"aud", "client"}}).value();
    ASSERT_TRUE(VerifyJws(token, std::span(&key, 1)).has_value());
    for (size_t i = 0; i < token.size(); ++i) {
      for (char c : kAlphabet) {
        if (c == token[i]) continue;
        std::string forged = token;
        forged[i] = c;
        ASSERT_FALSE(VerifyJws(forged, std::span(&key, 1)).has_value()) << "position " << i << " as " << c;
      }
    }
  }
}

// Each row is a token that must fail with exactly the error given.
TEST(JwtTest, RefusesBadTokensWithTheirReason) {
  JwsKey es = Must(JwsKey::Generate(JwsAlgorithm::kES256));
  JwsKey ed = Must(JwsKey::Generate(JwsAlgorithm::kEdDSA));
  JwsKey es_other = Must(JwsKey::Generate(JwsAlgorithm::kES256));
  const std::vector<JwsKey> keys = {es, ed};
  const std::string claims = R"({"sub":"alice"})";

  // A token with any header, signed over its own first two parts.
  auto signed_by = [&](const JwsKey& signer, std::string_view header, std::string_view payload) {
    std::string input = B64(header) + "." + B64(payload);
    return input + "." + B64(signer.Sign(input).value());
  };
  const std::string good = SignJwt(es, json::parse(claims)).value();
  const std::string good_header = good.substr(0, good.find('.'));
  const std::string good_payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string good_signature = good.substr(good.rfind('.') + 1);
  const std::string es_header = R"({"alg":"ES256","kid":")" + es.kid() + R"("})";

  // The signing input as it stands, signed: for parts that no encoder writes.
  auto resigned = [&](const std::string& input) { return input + "." + B64(es.Sign(input).value()); };
  auto der_signature = [&] {
    std::string input = good_header + "." + good_payload;
    std::string raw = es.Sign(input).value();
    return input + "." + B64(internal::EcdsaRawToDer(raw).value());
  };

  struct Case {
    std::string name;
    std::string token;
    Error error;
  };
  const std::vector<Case> cases = {
      {"alg none, no signature", B64(R"({"alg":"none","kid":")" + es.kid() + R"("})") + "." + B64(claims) + ".",
       ErrJwtAlgorithm},
      {"alg none without kid", B64(R"({"alg":"none"})") + "." + B64(claims) + ".", ErrJwtAlgorithm},
      {"alg HS256", signed_by(es, R"({"alg":"HS256","kid":")" + es.kid() + R"("})", claims), ErrJwtAlgorithm},
      {"alg es256 in lower case", signed_by(es, R"({"alg":"es256","kid":")" + es.kid() + R"("})", claims),
       ErrJwtAlgorithm},
      {"EdDSA named for the ES256 key", signed_by(ed, R"({"alg":"EdDSA","kid":")" + es.kid() + R"("})", claims),
       ErrJwtAlgorithm},
      {"ES256 named for the EdDSA key", signed_by(es, R"({"alg":"ES256","kid":")" + ed.kid() + R"("})", claims),
       ErrJwtAlgorithm},
      {"unknown kid", signed_by(es, R"({"alg":"ES256","kid":"other"})", claims), ErrJwtUnknownKey},
      {"another key's kid", signed_by(es_other, R"({"alg":"ES256","kid":")" + es_other.kid() + R"("})", claims),
       ErrJwtUnknownKey},
      {"no kid before two keys", signed_by(es, R"({"alg":"ES256"})", claims), ErrJwtUnknownKey},
      {"signed by another key under our kid", signed_by(es_other, es_header, claims), ErrJwtBadSignature},
      {"signature cut short", good_header + "." + good_payload + "." + good_signature.substr(0, 84),
       ErrJwtBadSignature},
      {"signature in DER", der_signature(), ErrJwtBadSignature},
      {"empty signature", good_header + "." + good_payload + ".", ErrJwtBadSignature},
      {"payload of another token", good_header + "." + B64(R"({"sub":"mallory"})") + "." + good_signature,
       ErrJwtBadSignature},
      {"kid a number", signed_by(es, R"({"alg":"ES256","kid":7})", claims), ErrJwtMalformed},
      {"crit", signed_by(es, R"({"alg":"ES256","kid":")" + es.kid() + R"(","crit":["exp"]})", claims), ErrJwtMalformed},
      {"no alg", signed_by(es, R"({"kid":")" + es.kid() + R"("})", claims), ErrJwtMalformed},
      {"header an array", signed_by(es, R"(["ES256"])", claims), ErrJwtMalformed},
      {"header not JSON", signed_by(es, R"({"alg":"ES256",)", claims), ErrJwtMalformed},
      {"header not UTF-8", signed_by(es, "{\"alg\":\"ES256\",\"x\":\"\xff\"}", claims), ErrJwtMalformed},
      {"claims an array", signed_by(es, es_header, "[1]"), ErrJwtMalformed},
      {"claims not JSON", signed_by(es, es_header, "Example of Ed25519 signing"), ErrJwtMalformed},
      {"two parts", good_header + "." + good_payload, ErrJwtMalformed},
      {"four parts", good + ".", ErrJwtMalformed},
      {"empty", "", ErrJwtMalformed},
      {"padding", good_header + "=." + good_payload + "." + good_signature, ErrJwtMalformed},
      {"standard alphabet", good_header + "." + good_payload + "." + good_signature.substr(0, 85) + "+",
       ErrJwtMalformed},
      {"line break in a signed payload",
       resigned(good_header + "." + good_payload.substr(0, 4) + "\n" + good_payload.substr(4)), ErrJwtMalformed},
      {"over the size bound", signed_by(es, es_header, R"({"sub":")" + std::string(kMaxJwtSize, 'a') + R"("})"),
       ErrJwtMalformed},
  };
  ASSERT_TRUE(VerifyJwt(good, keys).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyJwt(c.token, keys);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.error)) << got.error().message();
  }
}

// R||S is fixed width, DER minimal and sign-padded: the conversions must
// pad short integers and strip DER's sign byte, and refuse anything else.
TEST(JwtTest, ConvertsEcdsaSignaturesBetweenDerAndRaw) {
  const std::string small_r = std::string(31, '\0') + "\x01";
  const std::string high_s = "\x80" + std::string(31, '\x11');
  const std::string raw = small_r + high_s;
  auto der = internal::EcdsaRawToDer(raw);
  ASSERT_TRUE(der.has_value());
  // SEQUENCE { INTEGER 1, INTEGER 0x00 0x80 ... }
  const std::string expected_der = std::string("\x30\x26\x02\x01\x01\x02\x21\x00", 8) + high_s;
  EXPECT_EQ(*der, expected_der);
  EXPECT_EQ(internal::EcdsaDerToRaw(*der), raw);

  const std::vector<std::pair<std::string, std::string>> bad_der = {
      {"trailing byte", expected_der + "x"},
      {"cut", expected_der.substr(0, expected_der.size() - 1)},
      {"empty", ""},
      {"integer over 32 bytes", std::string("\x30\x27\x02\x01\x01\x02\x22\x01\x00", 9) + high_s},
  };
  for (const auto& [name, bytes] : bad_der) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(internal::EcdsaDerToRaw(bytes).has_value());
  }
  EXPECT_FALSE(internal::EcdsaRawToDer(raw.substr(1)).has_value());
  EXPECT_FALSE(internal::EcdsaRawToDer(raw + "x").has_value());
}

// The openssl tool is a second implementation: a signature it makes (DER)
// verifies here after conversion, and ours verifies there.
TEST(JwtTest, Es256SignaturesAgreeWithTheOpensslTool) {
  testsupport::TempDir dir;
  JwsKey key = Must(JwsKey::Generate(JwsAlgorithm::kES256));
  const std::string key_file = dir.WriteFile("key.pem", key.PrivatePem().value(), 0600);
  const std::string input = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9";
  dir.WriteFile("input", input);
  const std::string ours = key.Sign(input).value();
  dir.WriteFile("ours.der", internal::EcdsaRawToDer(ours).value());
  const std::string cd = "cd '" + dir.path() + "' && ";
  ASSERT_EQ(std::system((cd + "openssl pkey -in key.pem -pubout -out pub.pem 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((cd + "openssl dgst -sha256 -verify pub.pem -signature ours.der input >/dev/null").c_str()), 0);

  dir.WriteFile("bad.der", internal::EcdsaRawToDer(key.Sign(input + "x").value()).value());
  EXPECT_NE(std::system((cd + "openssl dgst -sha256 -verify pub.pem -signature bad.der input >/dev/null").c_str()), 0);

  ASSERT_EQ(std::system((cd + "openssl dgst -sha256 -sign key.pem -out theirs.der input").c_str()), 0);
  auto theirs = internal::EcdsaDerToRaw(ReadAll(dir.Path("theirs.der")));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(key.Verify(input, *theirs));
  EXPECT_FALSE(key.Verify(input + "x", *theirs));
}

// Keys as the openssl tool writes them load; other kinds of key, other
// curves, encrypted keys and garbage do not.
TEST(JwtTest, LoadsPemKeysOfTheTwoKindsOnly) {
  testsupport::TempDir dir;
  const std::string cd = "cd '" + dir.path() + "' && ";
  struct Made {
    std::string command;
    std::optional<JwsAlgorithm> alg;  // nullopt: refused
  };
  const std::vector<Made> made = {
      {"openssl genpkey -algorithm ed25519", JwsAlgorithm::kEdDSA},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", JwsAlgorithm::kES256},
      {"openssl ecparam -genkey -name prime256v1 -noout", JwsAlgorithm::kES256},  // "EC PRIVATE KEY"
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", std::nullopt},
      {"openssl genpkey -algorithm ed448", std::nullopt},
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", std::nullopt},
      {"openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:secret", std::nullopt},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.command);
    ASSERT_EQ(std::system((cd + m.command + " -out key.pem 2>/dev/null").c_str()), 0);
    const std::string pem = ReadAll(dir.Path("key.pem"));
    auto key = JwsKey::FromPem(pem);
    if (m.alg) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(key->algorithm(), *m.alg);
      EXPECT_TRUE(VerifyJwt(SignJwt(*key, {{"sub", "a"}}).value(), std::span(&*key, 1)).has_value());
    } else {
      EXPECT_FALSE(key.has_value());
    }
  }
  EXPECT_FALSE(JwsKey::FromPem("").has_value());
  EXPECT_FALSE(JwsKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").has_value());
}

TEST(JwtTest, RefusesJwksThatAreNotKeys) {
  const json es = {{"kty", "EC"},
                   {"crv", "P-256"},
                   {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                   {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};
  const json ed = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  auto with = [](json jwk, const char* name, json value) {
    jwk[name] = std::move(value);
    return jwk;
  };
  const std::vector<std::pair<std::string, json>> cases = {
      {"point off the curve", with(es, "y", "y_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0")},
      {"short coordinate", with(es, "x", B64(std::string(31, '\x01')))},
      {"d of another key", with(es, "d", B64(std::string(32, '\x01')))},
      {"Ed25519 d of another key", with(ed, "d", "mWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A")},
      {"other curve", with(es, "crv", "P-384")},
      {"alg of another algorithm", with(es, "alg", "EdDSA")},
      {"x not a string", with(ed, "x", 7)},
      {"padded x", with(ed, "x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=")},
      {"symmetric", {{"kty", "oct"}, {"k", "AQAB"}}},
      {"not an object", json::array()},
  };
  EXPECT_TRUE(JwsKey::FromJwk(es).has_value());
  EXPECT_TRUE(JwsKey::FromJwk(with(es, "alg", "ES256")).has_value());
  for (const auto& [name, jwk] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(JwsKey::FromJwk(jwk).has_value());
  }
}

TEST(JwtTest, SigningRefusesWhatCannotBeSerialised) {
  JwsKey key = Must(JwsKey::Generate(JwsAlgorithm::kEdDSA));
  EXPECT_FALSE(SignJwt(key, ordered_json::array()).has_value());
  EXPECT_FALSE(SignJwt(key, {{"sub", "\xff"}}).has_value());
  EXPECT_FALSE(SignJws(key, ordered_json::array(), "x").has_value());
}

}  // namespace
}  // namespace sso::oidc
