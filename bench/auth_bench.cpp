// A whole Authenticate round trip against an in-process responder, next to
// the same exchange done with bare socket calls, so the difference is the
// client's own cost on top of the socket.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/client/client.h"
#include "auth/codec.h"
#include "auth/protocol.h"
#include "bench/auth_responder.h"
#include "platform/core/context.h"

namespace {

using namespace sso;

// Each part matters to a loop below: the client benchmark stops unless the status is "ok", and the
// bare one reads until it sees the final newline.
constexpr std::string_view kReply =
    "2fa_method=\"\" status=\"ok\" user.email=\"user1@example.com\" user.shard=\"3\" "
    "user.group.0.=\"users\" user.group.1.=\"staff\"\n";

// Zero-filling first leaves the copied path NUL-terminated. The path must be shorter than
// sun_path, which has no check here; the responder's paths, such as
// "/tmp/auth-bench-XXXXXX/socket", take 29 bytes.
sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Used by both benchmarks, so that they send the same fields. It carries a password but no OTP or
// U2F response. The device values are positional and must follow the declaration order of
// DeviceInfo.
auth::Request FirstStep() {
  auth::Request req;
  req.Service = "login";
  req.Username = "user1";
  req.Password = "correct horse battery staple";
  req.U2FAppID = "https://login.example.com/u2f-app-id.json";
  req.DeviceInfo = auth::DeviceInfo{"0123456789abcdef",
                                    "192.0.2.10",
                                    "IT",
                                    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
                                    "Firefox",
                                    "Linux x86_64",
                                    false};
  return req;
}

double Micros(const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

// Per-call latency percentiles and this thread's user/system CPU time.
class Meter {
 public:
  // RUSAGE_THREAD counts the calling thread alone, which keeps the responder's thread out of the
  // figures. Construct the meter after the setup and call Report from the same thread, or the
  // difference of the two readings means nothing.
  Meter() { ::getrusage(RUSAGE_THREAD, &start_); }
  void Add(std::chrono::steady_clock::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void Report(benchmark::State& state) {
    // Read before the sort below, so that sorting the samples is not charged to the measured
    // calls.
    rusage end;
    ::getrusage(RUSAGE_THREAD, &end);
    // With no samples, size() - 1 would wrap around and the averages would divide by zero.
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // Takes the sample at the rounded-down rank without interpolating: of 10 samples, p50 is index
    // 4 (from 4.5) and p99 is index 8 (from 8.91).
    auto pct = [&](double p) { return samples_[static_cast<size_t>(p * (samples_.size() - 1))]; };
    double n = static_cast<double>(samples_.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    // CPU time is averaged over the samples, and it includes what the loop does between the timed
    // sections.
    state.counters["user_us"] = (Micros(end.ru_utime) - Micros(start_.ru_utime)) / n;
    state.counters["sys_us"] = (Micros(end.ru_stime) - Micros(start_.ru_stime)) / n;
    state.counters["ops"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  }

 private:
  rusage start_;
  std::vector<double> samples_;
};

void BM_AuthenticateRoundTrip(benchmark::State& state) {
  bench::AuthResponder responder(kReply);
  auto client = auth::client::New(responder.path(), auth::DefaultCodec());
  auth::Request req = FirstStep();
  // A context that can end, as every request's can.
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  Meter meter;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto resp = auth::client::AuthenticateBlocking(*client, ctx, req);
    meter.Add(std::chrono::steady_clock::now() - t0);
    // A failed call may return sooner than a real exchange, so the run is marked as an error
    // instead of reporting its times. SkipWithError does not leave the loop by itself, hence the
    // break.
    if (!resp || resp->Status != auth::Status::StatusOK) {
      state.SkipWithError("authenticate failed");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  meter.Report(state);
  cancel();
}
// The thread spends much of a call waiting for the responder, so iterations and rates are based on
// wall time rather than CPU time.
BENCHMARK(BM_AuthenticateRoundTrip)->UseRealTime();

// The same bytes over the same kind of connection, without codec, context
// or response record: the floor the client is measured against.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  bench::AuthResponder responder(kReply);
  // Encoded once, outside the loop, which keeps the codec's cost out of the floor.
  std::string line = "auth " + auth::DefaultCodec().Encode(FirstStep()) + "\r\n";
  sockaddr_un addr = Address(responder.path());
  Meter meter;
  char buf[4096];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A new socket is needed for each iteration because the responder closes the connection after
    // one reply.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ssize_t got = 0;
    // The reply may arrive in pieces, so the bytes received so far are searched again after each
    // read. At first the length is 0 and the uninitialized buffer is not examined. A closed
    // connection, an error or a full buffer ends the loop as well.
    while (!std::memchr(buf, '\n', static_cast<size_t>(got))) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - static_cast<size_t>(got), 0);
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    meter.Add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(buf);
  }
  meter.Report(state);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
