// A whole password POST through the login handler, as a browser sends it
// at the end of a login: the "_login" cookie is read, the attempt goes to
// the auth server, the cookie is deleted and the callback and redirect run.
// The auth server is either an in-process fake behind the AuthClient
// interface (codec included, no socket) or the real socket client talking
// to a responder thread; the CPU reported is the calling thread's, which
// is the handler's own work.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "auth/client/client.h"
#include "auth/codec.h"
#include "auth/protocol.h"
#include "bench/auth_responder.h"

#include "platform/core/blocking.h"
#include "platform/core/event_loop.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "server/device/device.h"
#include "server/login/login.h"

namespace {

using namespace sso;
namespace http = sso::platform::http;

constexpr std::string_view kReply =
    "2fa_method=\"\" status=\"ok\" user.email=\"user1@example.com\" user.shard=\"3\" "
    "user.group.0.=\"users\" user.group.1.=\"staff\"\n";

// The auth server in-process: encodes the request as the socket client
// would and decodes a fixed answer line.
class InProcessAuth final : public auth::client::AuthClient {
 public:
  void Authenticate(platform::EventLoop*, const platform::Context&, const auth::Request& req, Done done) override {
    std::string line = "auth " + auth::DefaultCodec().Encode(req) + "\r\n";
    benchmark::DoNotOptimize(line);
    auth::Response resp;
    if (auto decoded = auth::DefaultCodec().Decode(kReply.substr(0, kReply.size() - 1), resp); !decoded) {
      return done(platform::Fail(decoded.error()));
    }
    done(std::move(resp));
  }
};

// The handler as the server builds it (cookie store, device manager,
// templates), and the request of a browser that has reached the password
// page: it carries a "_login" cookie with the target and a "_dev" cookie.
class LoginEnv {
 public:
  explicit LoginEnv(auth::client::AuthClient& client) {
    platform::ScopedLogCapture quiet([](std::string_view) {});  // the GeoIP warning
    devMgr_ = server::device::Manager::New(server::device::Options{"device-auth-key", {"/nonexistent.mmdb"}});
    auto h = server::login::newLoginHandler(
        [](http::ResponseWriter& w, http::Request&, const std::string&, const std::string&,
           const std::optional<auth::UserInfo>&, server::login::loginCallbackDone done) {
          w.Header().Add("Set-Cookie", "_auth=session; Path=/sso/; HttpOnly; Secure");
          done(platform::Ok());
        },
        *devMgr_, client, "login", "", "/sso", {"session-auth-secret", "0123456789abcdef0123456789abcdef"});
    if (!h) std::abort();
    handler_ = std::move(*h);

    // The first GET, as the access guard sends the browser.
    http::Request get = Base("GET",
                             "/sso/login?r=%2Fsso%2F%3Fs%3Dservice.example.com%252F%26d%3Dhttps%253A%252F%252F"
                             "service.example.com%252F%26n%3D42",
                             "");
    http::ResponseRecorder w;
    handler_->ServeHTTP(w, get);
    cookies_ = "_login=" + CookieValue(w, "_login");
    // A device cookie from an earlier login.
    http::ResponseRecorder dw;
    devMgr_->GetDeviceInfoFromRequest(dw, get);
    cookies_ += "; _dev=" + CookieValue(dw, "_dev");
  }

  const server::login::LoginHandler& handler() const { return *handler_; }

  http::Request PasswordPost() const {
    http::Request r = Base("POST", "/sso/login", "username=user1&password=correct+horse+battery+staple");
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.header.Set("Cookie", cookies_);
    return r;
  }

 private:
  static http::Request Base(std::string_view method, std::string_view target, std::string_view body) {
    http::Request r = http::NewRequest(method, target, body);
    r.host = "login.example.com";
    r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0");
    return r;
  }

  static std::string CookieValue(const http::ResponseRecorder& w, std::string_view name) {
    const std::string line = w.SetCookie(name);
    if (line.empty()) std::abort();
    return http::CookieValue(line);
  }

  std::unique_ptr<server::device::Manager> devMgr_;
  std::unique_ptr<server::login::LoginHandler> handler_;
  std::string cookies_;
};

double Micros(const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

// The calling thread as the request's event loop: the socket client does
// its I/O on it, and Run turns it until the response is finished.
class BenchLoop final : public platform::EventLoop {
 public:
  void Post(std::move_only_function<void()> f) override {
    boost::asio::post(io, [f = std::make_shared<std::move_only_function<void()>>(std::move(f))] { (*f)(); });
  }
  boost::asio::io_context& Asio() override { return io; }
  platform::BlockingPool& Blocking() override { return pool; }
  boost::asio::io_context io{1};
  platform::BlockingPool pool;
};

void Run(benchmark::State& state, auth::client::AuthClient& client) {
  LoginEnv env(client);
  BenchLoop loop;
  http::Request proto = env.PasswordPost();
  proto.loop = &loop;
  rusage start;
  ::getrusage(RUSAGE_THREAD, &start);
  size_t n = 0;
  for (auto _ : state) {
    http::Request r = proto;
    http::ResponseRecorder w;
    {
      auto own = w.Defer();
      env.handler().ServeHTTP(w, r);
      own.Finish();
    }
    while (!w.Finished()) loop.io.run_one();
    loop.io.restart();
    if (w.Code() != 302) {
      state.SkipWithError(("unexpected status " + std::to_string(w.Code()) + ": " + w.Body()).c_str());
      break;
    }
    ++n;
  }
  rusage end;
  ::getrusage(RUSAGE_THREAD, &end);
  if (n == 0) return;
  double cpu = (Micros(end.ru_utime) - Micros(start.ru_utime)) + (Micros(end.ru_stime) - Micros(start.ru_stime));
  state.counters["own_cpu_us"] = cpu / static_cast<double>(n);
}

void BM_PasswordPostInProcessAuth(benchmark::State& state) {
  InProcessAuth client;
  Run(state, client);
}
BENCHMARK(BM_PasswordPostInProcessAuth);

void BM_PasswordPostSocketAuth(benchmark::State& state) {
  bench::AuthResponder responder(kReply);
  auto client = auth::client::New(responder.path(), auth::DefaultCodec());
  Run(state, *client);
}
BENCHMARK(BM_PasswordPostSocketAuth)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
