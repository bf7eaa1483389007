// A server for the blocking-handler benchmark (bench/blocking.sh): the HTTP
// layer alone, with
//   "/block"   sleeping -block_us microseconds inside a blocking section,
//              as a login's round trip to the auth server does;
//   "/health"  answered at once;
//   "/stats"   the server's loop-thread counts, one "name value" a line.
// It serves until killed.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/core/blocking.h"
#include "platform/core/flags.h"
#include "platform/http/server.h"

namespace sso {
namespace {

// Runs an HTTP server whose sleep time and loop-thread limits come from flags. Main parses the
// flags, builds the handler, then the server, listens, prints the bound address and serves. The
// handler captures Main's locals by reference, so they have to stay alive for as long as requests
// run.
int Main(int argc, char** argv) {
  std::string addr, block_us, base, max_threads;
  bool section = true;
  platform::FlagSet flags("blocking_server");
  flags.String(&addr, "addr", "127.0.0.1:8080", "`host:port` to listen on");
  flags.String(&block_us, "block_us", "100", "`microseconds` \"/block\" sleeps");
  flags.String(&base, "base_loop_threads", "0", "loop threads kept (`n`; 0: one per core)");
  flags.String(&max_threads, "max_loop_threads", "256", "loop threads in all (`n`)");
  flags.Bool(&section, "section", true,
             "sleep inside a blocking section; without, the sleep blocks the loop thread, as with one loop per connection");
  flags.ParseOrExit(argc, argv);
  const auto block = std::chrono::microseconds(std::stol(block_us));

  // The server needs the handler and "/stats" needs the server, so the handler reads this pointer,
  // which is set before Listen and so before a request can arrive.
  platform::http::Server* server = nullptr;
  auto handler = [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (r.path == "/block") {
      {
        // The optional lets the flag decide at run time whether a scope exists. It ends with the
        // inner braces, so it covers the sleep but not the writing of the reply.
        std::optional<platform::BlockingScope> waiting;
        if (section) waiting.emplace();
        std::this_thread::sleep_for(block);
      }
      return w.Write("done");
    }
    if (r.path == "/health") return w.Write("OK");
    if (r.path == "/stats") {
      platform::http::ServerStats s = server->Stats();
      return w.Write(fmt::format(
          "base {}\nthreads {}\nrunning {}\nblocked {}\nspare {}\nhandlers {}\nqueued {}\n", s.base_loop_threads,
          s.loop_threads, s.running_loop_threads, s.blocked_loop_threads, s.spare_loop_threads,
          s.running_handlers, s.queued_handlers));
    }
    w.WriteHeader(404);
  };
  platform::http::ServerOptions options;
  options.base_loop_threads = std::stoul(base);
  options.max_loop_threads = std::stoul(max_threads);
  // Lists the two routes that do not sleep; "/block" stays out because it does.
  options.nonblocking_paths = {"/health", "/stats"};
  platform::http::Server s(handler, options);
  server = &s;
  if (auto r = s.Listen(addr); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  std::printf("listening %s\n", s.Addr().c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting script might not see the
  // address while Serve runs.
  std::fflush(stdout);
  if (auto served = s.Serve(); !served) fmt::print(stderr, "{}\n", served.error().message());
  // The exit status is 1 whenever Serve comes back, with or without an error.
  return 1;
}

}  // namespace
}  // namespace sso

int main(int argc, char** argv) { return sso::Main(argc, argv); }
