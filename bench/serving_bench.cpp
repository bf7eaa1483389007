// The serving frame under load, for bench/load.sh:
//
//   serving_bench serve -addr A [-max-inflight N] [-cert C -key K -ca CA]
//       Serves "/hold" (answered when the client goes away, so it keeps a
//       place inside the load-shedding limit) and "/app" (a trivial 200)
//       behind the configured layers, until SIGTERM.
//   serving_bench keepalive -addr A [-conns N] [-seconds S] [-cert C -key K]
//       Kept-alive GET /app on N connections (plain, or TLS with a client
//       certificate); prints "requests R seconds S".
//   serving_bench handshakes -addr A [-conns N] [-seconds S] -cert C -key K
//       Full TLS handshakes (no resumption), one GET /health each; prints
//       "handshakes R seconds S".
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/testing/net.h"
#include "serverutil/serverutil.h"

namespace {

namespace http = sso::platform::http;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string addr, max_inflight = "0", cert, key, ca, conns = "64", seconds = "10";
};

int Serve(const Options& o) {
  sso::serverutil::BlockTerminationSignals();
  sso::serverutil::ServingOptions config;
  config.MaxInflightRequests = std::stoll(o.max_inflight);
  if (!o.cert.empty()) config.TLS = sso::serverutil::ServerTLSOptions{o.cert, o.key, o.ca, std::nullopt};
  auto app = [](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/hold") {
      // Held without a thread until the client leaves.
      auto pending = std::make_shared<http::ResponseWriter::Pending>(w.Defer());
      (void)r.context.AfterDone([loop = r.loop, pending] { loop->Post([pending] { pending->Finish(); }); });
    }
    w.Write("ok");
  };
  auto r = sso::serverutil::Serve(app, config, o.addr);
  if (!r) {
    sso::platform::Log(r.error().message());
    return 1;
  }
  return 0;
}

std::shared_ptr<SSL_CTX> ClientContext(const Options& o) {
  if (o.cert.empty()) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Every connection does a full handshake.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load the client certificate\n");
    std::exit(1);
  }
  return ctx;
}

int Load(const Options& o, bool handshakes) {
  auto ctx = ClientContext(o);
  int conns = std::stoi(o.conns);
  auto seconds = std::chrono::seconds(std::stoi(o.seconds));
  std::atomic<long> done = 0, failed = 0;
  auto start = Clock::now();
  auto end = start + seconds;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      if (handshakes) {
        while (Clock::now() < end) {
          sso::testsupport::RawConn c(o.addr, ctx.get());
          auto res = c.connected() && c.Send("GET /health HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
                         ? c.Read()
                         : std::nullopt;
          ++(res && res->status == 200 ? done : failed);
        }
        return;
      }
      std::optional<sso::testsupport::RawConn> c;
      while (Clock::now() < end) {
        if (!c) c.emplace(o.addr, ctx.get());
        auto res = c->Send("GET /app HTTP/1.1\r\nHost: b\r\n\r\n") ? c->Read() : std::nullopt;
        if (res && res->status == 200) {
          ++done;
        } else {
          ++failed;
          c.reset();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s %ld seconds %.2f failed %ld\n", handshakes ? "handshakes" : "requests", done.load(), took,
              failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: serving_bench serve|keepalive|handshakes -addr A ...\n");
    return 2;
  }
  std::string mode = argv[1];
  Options o;
  sso::platform::FlagSet flags("serving_bench " + mode);
  flags.String(&o.addr, "addr", "127.0.0.1:4142", "address");
  flags.String(&o.max_inflight, "max-inflight", "0", "load-shedding limit");
  flags.String(&o.cert, "cert", "", "certificate");
  flags.String(&o.key, "key", "", "private key");
  flags.String(&o.ca, "ca", "", "authorities of client certificates");
  flags.String(&o.conns, "conns", "64", "connections");
  flags.String(&o.seconds, "seconds", "10", "duration");
  flags.ParseOrExit(argc - 1, argv + 1);
  if (mode == "serve") return Serve(o);
  if (mode == "keepalive") return Load(o, false);
  if (mode == "handshakes") return Load(o, true);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
