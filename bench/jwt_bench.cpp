// ID-token signing and verification per algorithm, next to the bare
// signature operations over the same bytes (OpenSSL's ECDSA with its DER
// signature, libsodium's Ed25519): the difference is what the JWT layer
// (JSON, base64url, R||S conversion) costs. And a client secret's check:
// the Argon2id verify against the cache that spares later requests it.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "oidc/client_secret.h"
#include "oidc/jwt.h"

namespace {

using sso::oidc::JwsAlgorithm;
using sso::oidc::JwsKey;

// What an ID token with the profile and groups scopes carries.
nlohmann::ordered_json Claims() {
  // Each inner pair starts with a string, so the outer list becomes an object, while the list of
  // plain group names becomes an array. The ordered type keeps the claims in this order. The
  // token's lifetime is exp minus iat, 3600 seconds.
  return {{"iss", "https://oidc.example.com"},
          {"sub", "alice"},
          {"aud", "wiki"},
          {"exp", 1700003600},
          {"iat", 1700000000},
          {"auth_time", 1699999000},
          {"nonce", "n-0S6_WzA2Mj"},
          {"azp", "wiki"},
          {"preferred_username", "alice"},
          {"groups", {"admins", "developers", "ops"}}};
}

// Holds one key in the forms the benchmarks need: the JWT layer's own, OpenSSL's, and for Ed25519
// also libsodium's.
struct Fixture {
  JwsKey key;
  std::string token;
  std::string input;  // the token's signing input, for the bare operations
  EVP_PKEY* pkey = nullptr;
  // Filled for EdDSA only; the ES256 paths use pkey and do not read these arrays.
  unsigned char ed_sk[crypto_sign_SECRETKEYBYTES];
  unsigned char ed_pk[crypto_sign_PUBLICKEYBYTES];

  explicit Fixture(JwsAlgorithm alg) : key(JwsKey::Generate(alg).value()) {
    if (sodium_init() < 0) std::abort();
    token = sso::oidc::SignJwt(key, Claims()).value();
    // Drops the last dot and the signature: "h.p.s" becomes "h.p", the bytes the signature covers.
    input = token.substr(0, token.rfind('.'));
    const std::string pem = key.PrivatePem().value();
    // The BIO reads the string's memory without copying it, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (pkey == nullptr) std::abort();
    if (alg == JwsAlgorithm::kEdDSA) {
      unsigned char seed[crypto_sign_SEEDBYTES];
      // Passed in as the buffer's capacity and overwritten with the length written.
      size_t len = sizeof seed;
      if (EVP_PKEY_get_raw_private_key(pkey, seed, &len) != 1) std::abort();
      // libsodium's secret key is not the bare seed, so the pair is expanded from it. Both
      // libraries then sign with the same key.
      crypto_sign_seed_keypair(ed_pk, ed_sk, seed);
    }
  }
};

// The first call builds both fixtures, whichever algorithm is asked for, so key generation happens
// before the timed loops.
Fixture& F(JwsAlgorithm alg) {
  static Fixture es(JwsAlgorithm::kES256);
  static Fixture ed(JwsAlgorithm::kEdDSA);
  return alg == JwsAlgorithm::kES256 ? es : ed;
}

// Reverses the cast to int made for Arg at registration.
JwsAlgorithm Alg(const benchmark::State& state) { return static_cast<JwsAlgorithm>(state.range(0)); }

void BM_SignJwt(benchmark::State& state) {
  Fixture& f = F(Alg(state));
  const nlohmann::ordered_json claims = Claims();
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  for (auto _ : state) benchmark::DoNotOptimize(sso::oidc::SignJwt(f.key, claims));
}

void BM_VerifyJwt(benchmark::State& state) {
  Fixture& f = F(Alg(state));
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  // The token was signed once in the fixture; the span presents its key as a key set of one.
  for (auto _ : state) benchmark::DoNotOptimize(sso::oidc::VerifyJwt(f.token, std::span(&f.key, 1)));
}

// The floor: one signature over the same input, nothing else.
void BM_BareSign(benchmark::State& state) {
  Fixture& f = F(Alg(state));
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  const auto* in = reinterpret_cast<const unsigned char*>(f.input.data());
  // Large enough for both: an Ed25519 signature is 64 bytes, a DER-encoded P-256 one at most 72.
  unsigned char sig[80];
  for (auto _ : state) {
    if (Alg(state) == JwsAlgorithm::kEdDSA) {
      crypto_sign_detached(sig, nullptr, in, f.input.size(), f.ed_sk);
    } else {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Reset on each pass, because EVP_DigestSign takes the capacity here and overwrites it with
      // the actual length. DER signatures vary in size, so a short one would leave too little room
      // for the next.
      size_t len = sizeof sig;
      EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, f.pkey, nullptr);
      EVP_DigestSign(ctx, sig, &len, in, f.input.size());
      EVP_MD_CTX_free(ctx);
    }
    benchmark::DoNotOptimize(sig);
  }
}

// Signs once before the loop, so only verification is timed. The OpenSSL context is created and
// freed in each pass and is part of the figure.
void BM_BareVerify(benchmark::State& state) {
  Fixture& f = F(Alg(state));
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  const auto* in = reinterpret_cast<const unsigned char*>(f.input.data());
  unsigned char sig[80];
  // Starts as the capacity and becomes the exact DER length, which the verification needs; the
  // Ed25519 branch leaves it alone, as its length is fixed.
  size_t sig_len = sizeof sig;
  if (Alg(state) == JwsAlgorithm::kEdDSA) {
    crypto_sign_detached(sig, nullptr, in, f.input.size(), f.ed_sk);
  } else {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, f.pkey, nullptr);
    EVP_DigestSign(ctx, sig, &sig_len, in, f.input.size());
    EVP_MD_CTX_free(ctx);
  }
  for (auto _ : state) {
    int ok;
    if (Alg(state) == JwsAlgorithm::kEdDSA) {
      ok = crypto_sign_verify_detached(sig, in, f.input.size(), f.ed_pk);
    } else {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, f.pkey, nullptr);
      ok = EVP_DigestVerify(ctx, sig, sig_len, in, f.input.size());
      EVP_MD_CTX_free(ctx);
    }
    benchmark::DoNotOptimize(ok);
  }
}

struct SecretFixture {
  std::string hash = sso::oidc::HashClientSecret("wiki-client-secret-3f9c1d2b7a").value();
  sso::oidc::ClientSecretCache cache;
  SecretFixture() {
    // Runs the slow check once so that the cache holds this secret. Without it the Known benchmark
    // would time a miss.
    if (!cache.Verify(hash, "wiki-client-secret-3f9c1d2b7a")) std::abort();
  }
};

SecretFixture& S() {
  static SecretFixture s;
  return s;
}

// Goes past the cache, so every iteration pays for the full Argon2id computation.
void BM_ClientSecretVerify(benchmark::State& state) {
  SecretFixture& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(sso::oidc::VerifyClientSecret(s.hash, "wiki-client-secret-3f9c1d2b7a"));
}

void BM_ClientSecretKnown(benchmark::State& state) {
  SecretFixture& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(s.cache.Known(s.hash, "wiki-client-secret-3f9c1d2b7a"));
}

// Arg takes integers, so the enumerators are converted here and turned back by Alg.
constexpr int kES256 = static_cast<int>(JwsAlgorithm::kES256);
constexpr int kEdDSA = static_cast<int>(JwsAlgorithm::kEdDSA);

}  // namespace

// Each JWT row is registered next to its bare counterpart, so the report lists them together.
BENCHMARK(BM_SignJwt)->Arg(kES256)->Arg(kEdDSA);
BENCHMARK(BM_BareSign)->Arg(kES256)->Arg(kEdDSA);
BENCHMARK(BM_VerifyJwt)->Arg(kES256)->Arg(kEdDSA);
BENCHMARK(BM_BareVerify)->Arg(kES256)->Arg(kEdDSA);
BENCHMARK(BM_ClientSecretVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientSecretKnown);

BENCHMARK_MAIN();
