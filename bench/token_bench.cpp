// A token exchange through sso-oidc's handler, without sockets: a
// confidential client (HTTP Basic, its secret already verified once and so
// in the cache) trades a fresh code with PKCE for an ID token with the
// profile and groups claims and a sealed access token, as an application
// does after each login. Next to it, in the same run, the ID token's
// signature alone, which is most of the cost. Per signing algorithm.
//
// Codes are sealed ahead, in batches outside the timing; the provider's
// clock stands still, so every exchanged code stays in its used-code set,
// as the last minute's codes do in a running provider.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "oidc/grants.h"
#include "oidc/provider.h"
#include "platform/core/base64.h"
#include "platform/core/clock.h"
#include "platform/core/random.h"
#include "platform/http/recorder.h"
#include "platform/http/url.h"

namespace {

using sso::oidc::JwsAlgorithm;

constexpr char kSecret[] = "wiki-client-secret-3f9c1d2b7a5e8d40";
constexpr char kRedirect[] = "https://wiki.example.com/oauth2/callback";
// A PKCE verifier and its S256 challenge.
constexpr char kVerifier[] = "verifier-of-the-app-0123456789-abcdefghijklmnop";
constexpr char kChallenge[] = "tQEW0NVO1THe-sPklyiN1t1t_vBUDHkp-u3Z3hhDH5U";
constexpr size_t kBatch = 4096;

struct Provider {
  sso::platform::FakeClock clock;
  std::shared_ptr<const sso::oidc::Sealer> sealer;
  std::shared_ptr<const sso::oidc::SigningKeys> keys;
  sso::platform::http::Handler handler;
  std::string authorization;

  explicit Provider(JwsAlgorithm alg) {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::shared_ptr<const sso::Validator> validator =
        std::move(*sso::NewValidator(std::string(reinterpret_cast<char*>(pk), sizeof pk), "example.com", clock));
    keys = std::make_shared<const sso::oidc::SigningKeys>(
        sso::oidc::SigningKeys::FromKeys({sso::oidc::JwsKey::Generate(alg).value()}).value());
    sealer = std::make_shared<const sso::oidc::Sealer>(sso::oidc::Sealer::New({std::string(32, 's')}).value());
    sso::oidc::Config config;
    config.issuer = "https://oidc.example.com";
    config.login_url = "https://login.example.com/";
    config.logout_url = "https://login.example.com/logout";
    config.domain = "example.com";
    config.clients = {
        sso::oidc::Client{"wiki", sso::oidc::HashClientSecret(kSecret).value(), false, {kRedirect}, {}, {}}};
    handler = sso::oidc::NewProvider(config, {sealer, validator, keys}, clock).value();
    authorization = "Basic " + sso::platform::Base64Encode(std::string("wiki:") + kSecret, sso::platform::Base64::kStd);
  }

  std::string NewCode() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    sso::oidc::Code code{sso::platform::Base64Encode(sso::platform::RandomBytes(16), sso::platform::Base64::kRawURL),
                         "wiki",
                         kRedirect,
                         "openid profile groups",
                         "n-0S6_WzA2Mj",
                         kChallenge,
                         "alice",
                         {"admins", "developers", "ops"},
                         now - 5,
                         now + 60};
    return sso::oidc::SealCode(*sealer, code);
  }

  // POST /token; the status.
  int Exchange(const std::string& code) const {
    const std::string body = sso::platform::http::EncodeQuery({{"grant_type", "authorization_code"},
                                                               {"code", code},
                                                               {"redirect_uri", kRedirect},
                                                               {"code_verifier", kVerifier}});
    auto r = sso::platform::http::NewRequest("POST", "https://oidc.example.com/token", body);
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.header.Set("Authorization", authorization);
    sso::platform::http::ResponseRecorder w;
    handler(w, r);
    return w.Code();
  }
};

Provider& P(JwsAlgorithm alg) {
  static Provider es(JwsAlgorithm::kES256);
  static Provider ed(JwsAlgorithm::kEdDSA);
  return alg == JwsAlgorithm::kES256 ? es : ed;
}

JwsAlgorithm Alg(const benchmark::State& state) { return static_cast<JwsAlgorithm>(state.range(0)); }

void BM_TokenExchange(benchmark::State& state) {
  Provider& p = P(Alg(state));
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  // The first exchange verifies the secret (milliseconds); later ones find it cached.
  if (p.Exchange(p.NewCode()) != 200) {
    state.SkipWithError("the first exchange failed");
    return;
  }
  std::vector<std::string> codes;
  for (auto _ : state) {
    if (codes.empty()) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) codes.push_back(p.NewCode());
      state.ResumeTiming();
    }
    if (p.Exchange(codes.back()) != 200) {
      state.SkipWithError("an exchange failed");
      break;
    }
    codes.pop_back();
  }
}

// The ID token's signature over claims of the same size: the floor.
void BM_SignIdToken(benchmark::State& state) {
  Provider& p = P(Alg(state));
  state.SetLabel(std::string(AlgorithmName(Alg(state))));
  const nlohmann::json claims = {{"iss", "https://oidc.example.com"},
                                 {"sub", "alice"},
                                 {"aud", "wiki"},
                                 {"exp", 1700003600},
                                 {"iat", 1700000000},
                                 {"auth_time", 1699999995},
                                 {"nonce", "n-0S6_WzA2Mj"},
                                 {"azp", "wiki"},
                                 {"preferred_username", "alice"},
                                 {"groups", {"admins", "developers", "ops"}}};
  for (auto _ : state) benchmark::DoNotOptimize(p.keys->Sign(claims));
}

constexpr int kES256 = static_cast<int>(JwsAlgorithm::kES256);
constexpr int kEdDSA = static_cast<int>(JwsAlgorithm::kEdDSA);

}  // namespace

BENCHMARK(BM_TokenExchange)->Arg(kES256)->Arg(kEdDSA);
BENCHMARK(BM_SignIdToken)->Arg(kES256)->Arg(kEdDSA);

BENCHMARK_MAIN();
