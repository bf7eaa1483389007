// The "_auth" record's JSON, the form every guarded request reads and every
// ticket writes: the text form (WriteJSONText/ReadJSONText) next to the DOM
// form (nlohmann) of the same record, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "server/server.h"

namespace {

using namespace std::chrono_literals;
using sso::server::AuthSession;

// Record builds one session with three groups and five services, and the four benchmarks all work
// on that content, so their figures can be compared. The write pair turns it into JSON and the
// read pair turns JSON back into a new AuthSession. Each reader gets text made once, before the
// timing, by the writer of its own form.
AuthSession Record() {
  AuthSession s =
      sso::server::newAuthSession(20h, "alice", sso::auth::UserInfo{"alice@example.com", "3", {"users", "ops", "dev"}});
  for (const char* service : {"app.example.com/", "wiki.example.com/", "mail.example.com/", "grafana.example.com/",
                              "chat.example.com:8443/team/"}) {
    s.AddService(service);
  }
  return s;
}

void BM_WriteText(benchmark::State& state) {
  const AuthSession s = Record();
  std::string out;
  for (auto _ : state) {
    // Empties the string but in practice keeps its buffer, so later iterations write without
    // growing it; BM_WriteDOM gets a new string each time.
    out.clear();
    benchmark::DoNotOptimize(WriteJSONText(out, s));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteText);

void BM_WriteDOM(benchmark::State& state) {
  const AuthSession s = Record();
  for (auto _ : state) {
    std::string out = nlohmann::json(s).dump();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteDOM);

void BM_ReadText(benchmark::State& state) {
  std::string text;
  (void)WriteJSONText(text, Record());
  for (auto _ : state) {
    sso::platform::session::json::Reader in(text);
    AuthSession s;
    benchmark::DoNotOptimize(ReadJSONText(in, s));
    benchmark::DoNotOptimize(s.Username.data());
  }
}
BENCHMARK(BM_ReadText);

void BM_ReadDOM(benchmark::State& state) {
  const std::string text = nlohmann::json(Record()).dump();
  for (auto _ : state) {
    // Times both steps, building the whole DOM and converting it to the record.
    AuthSession s = nlohmann::json::parse(text).get<AuthSession>();
    benchmark::DoNotOptimize(s.Username.data());
  }
}
BENCHMARK(BM_ReadDOM);

}  // namespace

BENCHMARK_MAIN();
