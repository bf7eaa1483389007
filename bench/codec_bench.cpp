// Encode and decode of the auth protocol's two common lines: a first-step
// login request and a success response with groups.
#include <benchmark/benchmark.h>

#include "auth/codec.h"
#include "auth/protocol.h"

namespace sso::auth {
namespace {

// Runs one sample request and one sample response through DefaultCodec() in both directions. The
// encode benchmarks build their message before the loop, so building it is not timed. The decode
// benchmarks first encode the same sample, so their input is the text the codec itself writes and
// follows changes to the format. Each one sets the items processed to the iteration count, which
// gives a rate in messages per second.
Request FirstStepRequest() {
  Request req;
  req.Service = "login.example.com/";
  req.Username = "alice";
  req.Password = "correct horse battery staple";
  req.U2FAppID = "https://login.example.com";
  req.DeviceInfo = DeviceInfo{
      .ID = "4f1c2a9e7b3d5f60a8c4e2b1d9f7a3c5",
      .RemoteAddr = "203.0.113.42",
      .RemoteZone = "IT",
      .UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0",
      .Browser = "Firefox",
      .OS = "Linux",
      .Mobile = false,
  };
  return req;
}

Response SuccessResponse() {
  Response resp;
  resp.Status = Status::StatusOK;
  // Five groups give the codec a list to handle beside the single-valued fields.
  resp.UserInfo = UserInfo{
      .Email = "alice@example.com",
      .Shard = "3",
      .Groups = {"users", "staff", "admins", "mail", "vpn"},
  };
  return resp;
}

void BM_EncodeRequest(benchmark::State& state) {
  const Request req = FirstStepRequest();
  // DoNotOptimize keeps the compiler from dropping an encoding whose result is not used.
  for (auto _ : state) benchmark::DoNotOptimize(DefaultCodec().Encode(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeRequest(benchmark::State& state) {
  const std::string text = DefaultCodec().Encode(FirstStepRequest());
  for (auto _ : state) {
    // A new object each time keeps fields of the previous round out of this one; making and
    // destroying it is part of the measured time.
    Request req;
    if (DefaultCodec().Decode(text, req)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRequest);

void BM_EncodeResponse(benchmark::State& state) {
  const Response resp = SuccessResponse();
  for (auto _ : state) benchmark::DoNotOptimize(DefaultCodec().Encode(resp));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse);

void BM_DecodeResponse(benchmark::State& state) {
  const std::string text = DefaultCodec().Encode(SuccessResponse());
  for (auto _ : state) {
    Response resp;
    if (DefaultCodec().Decode(text, resp)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeResponse);

}  // namespace
}  // namespace sso::auth

BENCHMARK_MAIN();
