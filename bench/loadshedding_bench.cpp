// The load-shedding decision inside the serving frame's handler chain
// (multiplexer, in-flight gauge, request counter, load shedding): a refused
// request against a served one of a trivial route, without sockets, so the
// figures show the chain's own cost.
#include <benchmark/benchmark.h>

#include "platform/http/recorder.h"
#include "platform/metrics/metrics.h"
#include "serverutil/loadshedding.h"
#include "serverutil/serverutil.h"
#include "serverutil/serverutil_internal.h"

namespace {

namespace http = sso::platform::http;
using sso::serverutil::LoadSheddingWrapper;

void Trivial(http::ResponseWriter& w, http::Request&) { w.Write("ok"); }

void BM_Served(benchmark::State& state) {
  http::Handler chain = sso::serverutil::defaultHandler(sso::serverutil::LoadShedding(1 << 30, Trivial));
  http::Request r = http::NewRequest("GET", "/app");
  for (auto _ : state) {
    http::ResponseRecorder w;
    chain(w, r);
    benchmark::DoNotOptimize(w.Code());
  }
}
BENCHMARK(BM_Served);

// One request holds the only place; the measured requests arrive while it
// is inside and are refused.
void BM_Refused(benchmark::State& state) {
  const auto& m = sso::serverutil::loadSheddingMetrics();
  http::Handler chain;
  auto ls = std::make_shared<LoadSheddingWrapper>(
      1,
      [&](http::ResponseWriter&, http::Request&) {
        http::Request r = http::NewRequest("GET", "/app");
        for (auto _ : state) {
          http::ResponseRecorder w;
          chain(w, r);
          benchmark::DoNotOptimize(w.Code());
        }
      },
      m.throttledRequests, m.allowedRequests);
  chain = sso::serverutil::defaultHandler([ls](http::ResponseWriter& w, http::Request& r) { ls->ServeHTTP(w, r); });
  http::ResponseRecorder w;
  http::Request held = http::NewRequest("GET", "/hold");
  chain(w, held);
}
BENCHMARK(BM_Refused);

}  // namespace

BENCHMARK_MAIN();
