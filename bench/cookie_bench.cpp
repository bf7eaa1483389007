// The "_auth" cookie round trip: an authenticated session with five
// services saved into a Set-Cookie header and read back from a request, as
// every guarded page does; then its parts (values to JSON and back, the
// codec alone), so a regression points at its layer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httputil/expiring_session.h"
#include "platform/core/random.h"
#include "platform/http/recorder.h"
#include "platform/session/session.h"

namespace {

using namespace std::chrono_literals;
namespace session = sso::platform::session;
namespace http = sso::platform::http;

// The shape of the authenticated session record.
struct UserInfo {
  std::string Email;
  std::string Shard;
  std::vector<std::string> Groups;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UserInfo, Email, Shard, Groups)

struct AuthSession {
  std::shared_ptr<sso::httputil::ExpiringSession> Expiring;
  std::string Username;
  std::shared_ptr<UserInfo> Info;
  std::vector<std::string> Services;
};
// Field by field, as NLOHMANN_DEFINE_TYPE_* writes it (an initializer list
// would build and copy a second tree).
void to_json(nlohmann::json& j, const AuthSession& s) {
  j = nlohmann::json::object();
  j["e"] = *s.Expiring;
  j["u"] = s.Username;
  j["i"] = *s.Info;
  j["s"] = s.Services;
}
void from_json(const nlohmann::json& j, AuthSession& s) {
  s.Expiring = std::make_shared<sso::httputil::ExpiringSession>(j.at("e").get<sso::httputil::ExpiringSession>());
  s.Username = j.at("u").get<std::string>();
  s.Info = std::make_shared<UserInfo>(j.at("i").get<UserInfo>());
  s.Services = j.at("s").get<std::vector<std::string>>();
}

struct Fixture {
  session::Store store{{{sso::platform::RandomBytes(64), sso::platform::RandomBytes(32)}}, {"/", "", 0, true, true}};
  session::Values values;
  std::string json;
  std::string cookie;
  http::Request request = http::NewRequest("GET", "/");

  Fixture() {
    sso::httputil::RegisterExpiringSession();
    session::RegisterType<AuthSession>("auth.Session");
    values.Set("auth",
               AuthSession{std::make_shared<sso::httputil::ExpiringSession>(sso::httputil::NewExpiringSession(20h)),
                           "alice",
                           std::make_shared<UserInfo>(UserInfo{"alice@example.com", "3", {"users", "ops", "dev"}}),
                           {"app.example.com/", "wiki.example.com/", "mail.example.com/", "grafana.example.com/",
                            "chat.example.com:8443/team/"}});
    json = *values.Serialize();
    cookie = *store.Codec().Encode("_auth", json);
    request.header.Add("Cookie", "_auth=" + cookie);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// Save into a response, then Get from a request carrying that cookie.
void BM_StoreSaveAndGet(benchmark::State& state) {
  Fixture& f = F();
  session::Session s = f.store.New("_auth");
  s.values = f.values;
  for (auto _ : state) {
    http::ResponseRecorder w;
    if (!f.store.Save(f.request, w, s)) state.SkipWithError("save failed");
    auto [read, error] = f.store.Get(f.request, "_auth");
    if (error) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(read);
  }
  state.counters["cookie_bytes"] = static_cast<double>(f.cookie.size());
}

void BM_CodecEncodeAndDecode(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto value = f.store.Codec().Encode("_auth", f.json);
    auto payload = f.store.Codec().Decode("_auth", *value);
    if (!payload) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(payload);
  }
}

void BM_ValuesSerializeAndDeserialize(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto json = f.values.Serialize();
    auto back = session::Values::Deserialize(*json);
    if (!back) state.SkipWithError("deserialize failed");
    benchmark::DoNotOptimize(back);
  }
}

void BM_ValuesSerialize(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.values.Serialize());
}

void BM_ValuesDeserialize(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(session::Values::Deserialize(f.json));
}

// The floor under Deserialize: nlohmann's parser alone.
void BM_JSONParseOnly(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(f.json));
}

BENCHMARK(BM_StoreSaveAndGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodecEncodeAndDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValuesSerializeAndDeserialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValuesSerialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValuesDeserialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JSONParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
