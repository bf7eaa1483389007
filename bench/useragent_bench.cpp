// User-agent parsing of five common agents: cold (no cache, so every call
// runs the expression sets), missing a warm cache (unique agents, so the
// cost includes the cache insert and eviction), cached, and the walk over
// every expression that the sets replace. BM_ColdPercentiles times each
// cold parse on its own and reports p50/p99 in microseconds. BM_Build
// builds the parser over the embedded data and parses one agent with it:
// what a login that comes first after start-up may wait for.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/useragent/useragent.h"

namespace sso::platform::useragent {
namespace {

// The position in this list is the argument of the benchmarks registered with DenseRange(0, 4); a
// sixth agent would need a range up to 5.
const std::vector<std::string>& Agents() {
  static const std::vector<std::string> agents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Mobile Safari/537.36",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
  };
  return agents;
}

// The parser is released from its owner and never destroyed, so the reference stays valid until
// the process ends. Callers keep it in a static, because each call builds a new parser from the
// embedded data.
const Parser& MakeParser(size_t cache_size, bool prefilter) {
  ParserOptions options;
  options.cache_size = cache_size;
  options.prefilter = prefilter;
  return *Parser::FromYAML(EmbeddedData(), options).value().release();
}

// Parses the same agent in every iteration, so the options p was built with decide what is
// measured.
void Run(benchmark::State& state, const Parser& p) {
  const std::string& agent = Agents()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(p.Parse(agent));
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto p = Parser::FromYAML(EmbeddedData());
    benchmark::DoNotOptimize(p.value()->Parse(Agents()[0]));
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Cold(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count; the
  // static builds the parser once, before the timed loop.
  static const Parser& p = MakeParser(0, true);
  Run(state, p);
}
BENCHMARK(BM_Cold)->DenseRange(0, 4);

void BM_Cached(benchmark::State& state) {
  // Only the first parse of an agent has to fill the cache; the iterations after it find the
  // entry.
  static const Parser& p = MakeParser(4096, true);
  Run(state, p);
}
BENCHMARK(BM_Cached)->DenseRange(0, 4);

void BM_Walk(benchmark::State& state) {
  // The cache is off here too, since a hit would skip the walk.
  static const Parser& p = MakeParser(0, false);
  Run(state, p);
}
BENCHMARK(BM_Walk)->DenseRange(0, 4);

void BM_CacheMiss(benchmark::State& state) {
  static const Parser& p = MakeParser(4096, true);
  const std::string& base = Agents()[static_cast<size_t>(state.range(0))];
  // Within one run the counter makes each agent a new string: the base followed by " x/0", then "
  // x/1" and so on.
  uint64_t n = 0;
  std::string agent;
  for (auto _ : state) {
    // Building the string is not part of the parse, so the clock stands still meanwhile.
    state.PauseTiming();
    agent = base + " x/" + std::to_string(n++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.Parse(agent));
  }
}
BENCHMARK(BM_CacheMiss)->DenseRange(0, 4);

void BM_ColdPercentiles(benchmark::State& state) {
  static const Parser& p = MakeParser(0, true);
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& agent = Agents()[i++ % Agents().size()];
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p.Parse(agent));
    // The end time is read before push_back runs, so growing the vector does not count towards a
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // With 20000 sorted samples p50 is the one at index 10000 and p99 the one at index 19800. At
  // least one sample is needed for the indexing to be valid.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
// The fixed count gives each of the five agents 4000 samples.
BENCHMARK(BM_ColdPercentiles)->Iterations(20000);

}  // namespace
}  // namespace sso::platform::useragent

BENCHMARK_MAIN();
