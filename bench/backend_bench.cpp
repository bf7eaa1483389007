// A backend call against a local HTTPS responder on a kept-alive
// connection, next to the same POST made with a bare reused libcurl handle:
// the difference is the backend client's own cost per call. Reports p50 and
// p99 latency and the responder's connection count (1 means no handshake
// after the first call).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "clientutil/backend_internal.h"
#include "clientutil/responder_testing.h"
#include "platform/tls/testcerts.h"

namespace {

using namespace sso;

// Answers any name with the one address it was given, so "backend.test" needs no DNS entry while
// the URL keeps the host name the test certificates were made for.
class FixedResolver final : public clientutil::Resolver {
 public:
  explicit FixedResolver(std::string target) : target_(std::move(target)) {}
  std::vector<std::string> ResolveIP(std::string_view) override { return {target_}; }

 private:
  std::string target_;
};

// The certificates come first because the responder's TLS context is built from them. Members are
// destroyed in reverse order, so the responder goes away before the certificates it was set up
// with.
struct BenchWorld {
  BenchWorld() {
    certs = platform::tls::testing::MakeTestCerts("backend.test");
    if (!certs->ok()) std::abort();
    responder = std::make_unique<clientutil::testing::TestResponder>(
        platform::tls::testing::ServerContext(*certs), [](platform::http::ResponseWriter& w, platform::http::Request&) {
          w.Header().Set("Content-Type", "application/json");
          w.Write("{}");
        });
    port = responder->target().substr(responder->target().rfind(':') + 1);
  }
  std::unique_ptr<platform::tls::testing::TestCerts> certs;
  std::unique_ptr<clientutil::testing::TestResponder> responder;
  std::string port;
};

// Built on first use and then shared by both benchmarks and by the repeated runs the library makes
// to settle on an iteration count. The connection counter therefore keeps growing across runs, and
// callers must subtract a starting value.
BenchWorld& World() {
  static BenchWorld w;
  return w;
}

// Sorts the caller's samples in place. The indexes stay in range for any non-empty vector: 200
// samples give index 100 for p50 and 198 for p99.
void Report(benchmark::State& state, std::vector<double>& us, int connections) {
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["connections"] = connections;
}

void BM_WarmCall(benchmark::State& state) {
  BenchWorld& w = World();
  FixedResolver res(w.responder->target());
  auto b = clientutil::BalancedBackend::New(
      {"https://backend.test:" + w.port + "/",
       clientutil::ClientTLSOptions{w.certs->client_cert, w.certs->client_key, w.certs->ca}, false, false},
      res);
  if (!b) std::abort();
  // ordered_json keeps the keys as written, matching the order in the literal body of BM_BareCurl;
  // plain json would sort them.
  nlohmann::ordered_json req = {{"username", "alice"}, {"password", "secret"}, {"ttl", 72000}};
  nlohmann::json resp;
  // An untimed first call pays for connecting and the TLS handshake, so the loop measures only
  // warm calls.
  if (!(*b)->Call(platform::Context::Background(), "", "/api/open", req, &resp)) std::abort();
  const int before = w.responder->connections();
  std::vector<double> us;
  // One 30-second deadline spans the whole loop, so creating a context is not part of the time
  // measured per call.
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!(*b)->Call(ctx, "", "/api/open", req, &resp)) state.SkipWithError("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  cancel();
  // The added 1 stands for the connection opened by the warm-up call. If it is reused throughout,
  // the difference is 0 and the report says 1; ten further connections would give 11.
  Report(state, us, w.responder->connections() - before + 1);
}
BENCHMARK(BM_WarmCall)->UseRealTime();

// curl treats any return value other than the number of bytes offered as a write error and aborts
// the transfer. Without a callback it would print the body to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The floor: one reused easy handle, the same request and TLS setup done
// by curl from files.
void BM_BareCurl(benchmark::State& state) {
  BenchWorld& w = World();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  const std::string url = "https://backend.test:" + w.port + "/api/open";
  const std::string connect_to = "::" + w.responder->target();
  curl_slist* ct = curl_slist_append(nullptr, connect_to.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with no value removes the header, so curl cannot add "Expect: 100-continue" and
  // wait for an interim answer before sending the body.
  headers = curl_slist_append(headers, "Expect:");
  const std::string body = R"({"username":"alice","password":"secret","ttl":72000})";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, ct);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying the data, so the body string must outlive the last
  // perform.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSLCERT, w.certs->client_cert.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, w.certs->client_key.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, w.certs->ca.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Opens the connection that the handle then keeps for the timed requests, like the warm-up call
  // in BM_WarmCall.
  if (curl_easy_perform(e) != CURLE_OK) std::abort();
  const int before = w.responder->connections();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("perform failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us, w.responder->connections() - before + 1);
  curl_slist_free_all(ct);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}
BENCHMARK(BM_BareCurl)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
