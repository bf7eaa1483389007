// sso-gate's handler in-process: verify of a valid session, and a logout,
// with no user logged out before and with 100,000 users who logged out
// (each with its ended-before entry) and 100,000 accepted tickets held.
// The two rows of each pair should cost the same: lookups and insertions
// are O(log n) at worst.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "gate/gate.h"
#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace {

namespace http = sso::platform::http;

struct Gate {
  std::unique_ptr<sso::Signer> signer;
  sso::platform::FakeClock clock;
  http::Handler handler;
  int next = 0;

  explicit Gate(int ended_users) {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    signer = std::move(*sso::NewSigner(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)));
    auto validator = sso::NewValidator(std::string_view(reinterpret_cast<char*>(pk), sizeof pk), "example", clock);
    sso::gate::Config config;
    config.login_url = "https://login.test/";
    config.domain = "example";
    config.trusted_proxies = {"127.0.0.1"};
    config.sites = {sso::gate::Site{"app.test/app/", std::nullopt, std::chrono::hours(8)}};
    handler = std::move(*sso::gate::NewHandler(config, {std::string(40, 's')}, std::move(*validator), clock));
    for (int i = 0; i < ended_users; ++i) Logout(LogIn("user" + std::to_string(i)));
  }

  http::ResponseRecorder Do(const std::string& target, const std::string& cookie, const std::string& uri = "") {
    http::Request r = http::NewRequest("GET", target);
    r.remote_addr = "127.0.0.1:4000";
    r.header.Set("X-Forwarded-Host", "app.test");
    if (!uri.empty()) r.header.Set("X-Original-URI", uri);
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    http::ResponseRecorder w;
    handler(w, r);
    return w;
  }

  // A session of `user`: "name=value".
  std::string LogIn(const std::string& user) {
    std::string nonce = "n" + std::to_string(next++);
    auto ticket = signer->Sign(
        sso::NewTicket(user, "app.test/app/", "example", nonce, {"users"}, std::chrono::seconds(300), clock));
    auto w = Do("/app/sso_login?t=" + http::QueryEscape(*ticket), "_sso_gate_app_nonce=" + nonce);
    for (const auto& v : w.ResultHeader().Values("Set-Cookie")) {
      if (v.starts_with("_sso_gate_app=")) return v.substr(0, v.find(';'));
    }
    std::abort();
  }
  void Logout(const std::string& cookie) { Do("/app/sso_logout", cookie); }
};

void BM_Verify(benchmark::State& state) {
  Gate gate(static_cast<int>(state.range(0)));
  const std::string cookie = gate.LogIn("alice");
  for (auto _ : state) {
    auto w = gate.Do("/_sso_gate/verify", cookie, "/app/page");
    if (w.Code() != 200) std::abort();
  }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A logout of a fresh session each time (the login, with its signing, is
// outside the timing).
void BM_Logout(benchmark::State& state) {
  Gate gate(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string cookie = gate.LogIn("mallory" + std::to_string(gate.next));
    state.ResumeTiming();
    gate.Logout(cookie);
  }
}
BENCHMARK(BM_Logout)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
