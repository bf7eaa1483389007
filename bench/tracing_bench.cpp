// Request tracing under load, in one run:
//
//   tracing_bench throughput [-conns N] [-seconds S] [-rounds R]
//       Two servers with a trivial route, one plain and one traced, its
//       spans posted to a local collector that accepts them. Kept-alive
//       GET load on N connections against each in turn, R rounds; prints
//       the requests per second of both and the traced one's change.
//   tracing_bench serve
//       Both servers of "throughput" (the collector in a child process)
//       until killed, for wrk; prints their addresses ("off ADDR", "on
//       ADDR"), then each second the CPU time used and requests served.
//   tracing_bench layer [-spans N]
//       N requests through the handler alone and through the tracing
//       layer, without sockets, paced so that the reporter keeps up;
//       prints the CPU time per request of each, the reporter's included.
//   tracing_bench memory [-spans N]
//       A reporter whose collector refuses connections is given N spans
//       with the longest recorded path; prints how many it holds and the
//       process's resident memory before and after.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/flags.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/testing/net.h"
#include "tracing/collector_testing.h"
#include "tracing/tracing_internal.h"

namespace {

namespace http = sso::platform::http;
namespace tracing = sso::tracing;
using Clock = std::chrono::steady_clock;

struct Served {
  std::unique_ptr<http::Server> server;
  std::future<sso::platform::Result<void>> serving;
  explicit Served(http::Handler h) {
    server = std::make_unique<http::Server>(std::move(h), http::ServerOptions{});
    if (!server->Listen("127.0.0.1:0")) std::abort();
    serving = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~Served() {
    (void)server->Close();
    serving.wait();
  }
};

double Load(const std::string& addr, int conns, int seconds) {
  std::atomic<long> total{0};
  std::vector<std::thread> clients;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < conns; ++i) {
    clients.emplace_back([&] {
      sso::testsupport::RawConn c(addr);
      long n = 0;
      while (Clock::now() < end) {
        if (!c.Send("GET /app HTTP/1.1\r\nHost: bench\r\n\r\n") || !c.Read()) break;
        ++n;
      }
      total += n;
    });
  }
  for (auto& t : clients) t.join();
  return static_cast<double>(total) / seconds;
}

int Throughput(int conns, int seconds, int rounds) {
  sso::tracing::testing::FakeCollector collector;
  tracing::Reporter reporter(tracing::Endpoint{"bench", "127.0.0.1", "", 4141},
                             tracing::CurlPost(collector.URL(), std::chrono::seconds(5)));
  tracing::Tracer tracer(reporter);
  http::Handler app = [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };
  Served plain(app), traced(tracer.Wrap(app));
  double sum_plain = 0, sum_traced = 0;
  std::vector<double> changes;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which goes first evens out drifts of a shared machine.
    double p, t;
    if (r % 2 == 0) {
      p = Load(plain.server->Addr(), conns, seconds);
      t = Load(traced.server->Addr(), conns, seconds);
    } else {
      t = Load(traced.server->Addr(), conns, seconds);
      p = Load(plain.server->Addr(), conns, seconds);
    }
    changes.push_back(100 * (t - p) / p);
    std::printf("round %d: off %.0f req/s, on %.0f req/s (%+.1f%%)\n", r + 1, p, t, 100 * (t - p) / p);
    sum_plain += p;
    sum_traced += t;
  }
  std::sort(changes.begin(), changes.end());
  std::printf("median change of a round: %+.1f%%\n", changes[changes.size() / 2]);
  std::printf("mean: off %.0f req/s, on %.0f req/s (%+.1f%%); spans delivered %zu, held %zu, dropped %llu\n",
              sum_plain / rounds, sum_traced / rounds, 100 * (sum_traced - sum_plain) / sum_plain,
              collector.Spans().size(), reporter.Held(), static_cast<unsigned long long>(reporter.Dropped()));
  return 0;
}

// A collector in a process of its own that accepts every post and keeps
// nothing, as a real one would cost this process nothing; its URL.
std::string ForkCollector() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  if (fork() == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    http::ServerOptions options;
    options.max_body_bytes = 8 << 20;
    http::Server server([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(202); }, options);
    if (!server.Listen("127.0.0.1:0")) _exit(1);
    std::string addr = server.Addr() + "\n";
    if (write(fds[1], addr.data(), addr.size()) < 0) _exit(1);
    close(fds[1]);
    (void)server.Serve();
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  if (read(fds[0], buf, sizeof buf - 1) <= 0) std::abort();
  close(fds[0]);
  std::string addr(buf);
  addr.pop_back();
  return "http://" + addr + "/api/v2/spans";
}

long CPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1'000'000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The layer alone, without sockets: the cost a traced request adds.
int Layer(long n) {
  std::string collector = ForkCollector();  // before any thread
  tracing::Reporter reporter(tracing::Endpoint{"bench", "127.0.0.1", "", 4141},
                             tracing::CurlPost(collector, std::chrono::seconds(5)));
  tracing::Tracer tracer(reporter);
  http::Handler app = [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };
  http::Handler traced = tracer.Wrap(app);
  http::Request r = http::NewRequest("GET", "/app?ticket=t");
  // Paced below what the reporter sends, so that its encoding and posting
  // are part of the CPU time measured, not skipped by dropping.
  auto run = [&](const http::Handler& h) {
    long cpu = CPUMicros();
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
      http::ResponseRecorder w;
      h(w, r);
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    while (reporter.Held() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)start;
    return 1000.0 * static_cast<double>(CPUMicros() - cpu) / n;
  };
  double off = run(app), on = run(traced);
  std::printf("CPU per request, reporter included: off %.0f ns, on %.0f ns (+%.0f ns); spans dropped %llu\n", off, on,
              on - off, static_cast<unsigned long long>(reporter.Dropped()));
  return 0;
}

// Both servers until killed, for an outside load generator (wrk). Prints
// their addresses, then every second the process's CPU time and the
// requests each has served: load one at a time, and the CPU time per
// request of each follows, however busy the machine is.
int Serve() {
  std::string collector = ForkCollector();  // before any thread
  tracing::Reporter reporter(tracing::Endpoint{"bench", "127.0.0.1", "", 4141},
                             tracing::CurlPost(collector, std::chrono::seconds(5)));
  tracing::Tracer tracer(reporter);
  std::atomic<long> off_count{0}, on_count{0};
  http::Handler off_app = [&](http::ResponseWriter& w, http::Request&) {
    off_count.fetch_add(1, std::memory_order_relaxed);
    w.Write("ok");
  };
  http::Handler on_app = [&](http::ResponseWriter& w, http::Request&) {
    on_count.fetch_add(1, std::memory_order_relaxed);
    w.Write("ok");
  };
  Served plain(off_app), traced(tracer.Wrap(on_app));
  std::printf("off %s\non %s\n", plain.server->Addr().c_str(), traced.server->Addr().c_str());
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("cpu_us %ld off %ld on %ld held %zu dropped %llu\n", CPUMicros(), off_count.load(), on_count.load(),
                reporter.Held(), static_cast<unsigned long long>(reporter.Dropped()));
    std::fflush(stdout);
  }
}

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int Memory(long spans) {
  // A port nothing listens on: every post fails at once and is retried.
  tracing::Reporter reporter(tracing::Endpoint{"bench", "127.0.0.1", "", 4141},
                             tracing::CurlPost("http://127.0.0.1:1/api/v2/spans", std::chrono::seconds(5)));
  long before = ResidentKiB();
  const std::string path = "/" + std::string(tracing::kMaxRecordedPath - 1, 'p');
  for (long i = 0; i < spans; ++i) {
    tracing::Span s;
    s.trace_id = tracing::NewTraceID();
    s.id = tracing::NewSpanID();
    s.name = s.path = path;
    s.method = "GET";
    s.status = 200;
    reporter.Add(std::move(s));
  }
  long after = ResidentKiB();
  std::printf("added %ld spans (path %zu bytes): held %zu, dropped %llu; RSS %ld KiB -> %ld KiB (%+ld KiB)\n", spans,
              path.size(), reporter.Held(), static_cast<unsigned long long>(reporter.Dropped()), before, after,
              after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string conns = "16", seconds = "3", rounds = "3", spans = "200000";
  sso::platform::FlagSet flags("tracing_bench");
  flags.String(&conns, "conns", conns, "client connections");
  flags.String(&seconds, "seconds", seconds, "seconds per load");
  flags.String(&rounds, "rounds", rounds, "rounds of off and on");
  flags.String(&spans, "spans", spans, "spans to add");
  if (argc > 1) flags.ParseOrExit(argc - 1, argv + 1);
  if (mode == "throughput") return Throughput(std::stoi(conns), std::stoi(seconds), std::stoi(rounds));
  if (mode == "memory") return Memory(std::stol(spans));
  if (mode == "layer") return Layer(std::stol(spans));
  if (mode == "serve") return Serve();
  std::fprintf(stderr, "usage: tracing_bench throughput|memory [flags]\n");
  return 2;
}
