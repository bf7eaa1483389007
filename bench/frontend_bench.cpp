// The ticket-issuing request inside the process, without sockets: the whole
// handler tree for GET prefix + "/" with a valid "_auth" cookie (cookie
// read, authorization, signature, cookie rewrite, redirect), and the same
// over an issuer that does not sign, so the signature's share shows. The
// "allocs" counter is operator new calls per request (global new is
// counted here; malloc calls from C libraries are not).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "auth/client/client.h"
#include "platform/http/recorder.h"
#include "server/config.h"
#include "server/login_service.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace {
// Times one ticket-issuing GET through two handler trees that differ only in their issuer, and
// counts heap allocations per request. A static fixture writes a fresh key pair to a temporary
// directory, builds both frontends from one config and saves a session to get the cookie that
// later requests send. Each benchmark hands one handler to the shared loop, which expects a
// redirect every time. This counter is process-wide and never reset, so the loop works with the
// difference between two readings.
std::atomic<uint64_t> allocations{0};
}  // namespace

// The counting operators pair malloc with free throughout; GCC cannot see
// that across inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough: only the total matters, and no other data is published through it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for size zero.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, since free needs only the pointer.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace http = sso::platform::http;
using sso::server::Frontend;

// Fails every attempt at once. The frontends need a client to be built, but a request with a valid
// session is not meant to reach it.
class NoAuth final : public sso::auth::client::AuthClient {
 public:
  void Authenticate(sso::platform::EventLoop*, const sso::platform::Context&, const sso::auth::Request&,
                    Done done) override {
    done(sso::platform::Fail(sso::platform::Error::New("unused")));
  }
};

class UnsignedIssuer final : public sso::server::TicketIssuer {
 public:
  sso::platform::Result<std::string> Authorize(std::string_view, std::string_view, std::string_view, std::string_view,
                                               const std::vector<std::string>&) const override {
    // Still builds and allocates a 150-byte string, so the row without a signature keeps the cost
    // of carrying a result.
    return std::string(150, 'T');
  }
  sso::platform::Result<std::string> Exchange(std::string_view, std::string_view, std::string_view, std::string_view,
                                              std::string_view) const override {
    return std::string();
  }
  sso::platform::Result<void> CheckService(std::string_view) const override { return sso::platform::Ok(); }
};

// Members are destroyed in reverse order, so the handlers and frontends go before the auth client,
// login service and config they were built from.
struct Fixture {
  std::string dir;
  std::shared_ptr<sso::server::Config> config = std::make_shared<sso::server::Config>();
  std::unique_ptr<sso::server::LoginService> login;
  NoAuth auth;
  std::unique_ptr<Frontend> signing, bare;
  http::Handler signingHandler, bareHandler;
  std::string cookie;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/frontend-bench.XXXXXX";
    dir = mkdtemp(tmpl);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // login service is built.
    std::ofstream(dir + "/secret.key").write(reinterpret_cast<char*>(sk), sizeof sk);
    std::ofstream(dir + "/public.key").write(reinterpret_cast<char*>(pk), sizeof pk);
    config->SecretKeyFile = dir + "/secret.key";
    config->PublicKeyFile = dir + "/public.key";
    config->Domain = "example.com";
    config->AllowedServices = {"^app\\.example\\.com/"};
    config->AuthService = "sso";
    config->SessionSecrets = {std::string(32, 'a'), std::string(32, 'e')};
    // Runs after the fields are set and before anything is built from the config.
    if (!config->Compile()) std::abort();
    login = std::move(*sso::server::NewLoginService(config));
    signing = std::move(*Frontend::New(sso::server::loginServiceIssuer(*login), auth, *config));
    bare = std::move(*Frontend::New(std::make_unique<UnsignedIssuer>(), auth, *config));
    // Kept once, so building the handler tree stays out of the timed loop.
    signingHandler = signing->Handler();
    bareHandler = bare->Handler();

    // A session with a few services, as a browser would hold it.
    sso::server::AuthSession s = sso::server::newAuthSession(std::chrono::hours(1), "alice",
                                                             sso::auth::UserInfo{"alice@example.com", "", {"dev"}});
    for (const char* name : {"app.example.com/", "mail.example.com/", "wiki.example.com/"}) s.AddService(name);
    sso::platform::session::Session c = signing->authStore().New("_auth");
    c.values.Set("auth", s);
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/");
    if (!signing->authStore().Save(r, w, c)) std::abort();
    cookie = w.Header().Get("Set-Cookie");
    // Keeps only the pair a browser sends back: "_auth=abc; Path=/" becomes "_auth=abc".
    cookie = cookie.substr(0, cookie.find(';'));
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Issue(benchmark::State& state, const http::Handler& h) {
  const std::string target = "/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2Fpage&n=c2f0e7d41a9b3e58";
  // The caller's argument has already built the fixture and the target exists, so neither is
  // counted.
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    http::Request r = http::NewRequest("GET", target);
    r.header.Add("Cookie", F().cookie);
    http::ResponseRecorder w;
    h(w, r);
    if (w.Code() != 302) state.SkipWithError("no redirect");
    benchmark::DoNotOptimize(w.Body());
  }
  // The average includes the request and recorder made in each pass: 5000 new calls over 100
  // iterations give 50.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - before) /
                         static_cast<double>(state.iterations()));
}

void BM_TicketIssuing(benchmark::State& state) { Issue(state, F().signingHandler); }
void BM_TicketIssuingWithoutSignature(benchmark::State& state) { Issue(state, F().bareHandler); }

BENCHMARK(BM_TicketIssuing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TicketIssuingWithoutSignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
