// The configured layers inside a running server built by buildHTTPServer.
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/net.h"
#include "platform/testing/sync.h"
#include "serverutil/loadshedding.h"
#include "serverutil/serverutil.h"
#include "serverutil/serverutil_internal.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;
using testsupport::RawConn;

std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

class RunningServer {
 public:
  RunningServer(const ServingOptions& config, http::Handler app) {
    auto s = buildHTTPServer(config, std::move(app));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~RunningServer() {
    if (!server_) return;
    EXPECT_TRUE(server_->Close());
    EXPECT_EQ(platform::ErrorOf(serving_.get()), http::ErrServerClosed);
  }
  std::string Addr() const { return server_->Addr(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<platform::Result<void>> serving_;
};

// With two requests held inside, a third is refused with 429 on a
// connection the server then closes; "/health" still answers, and once the
// held requests finish the next one is served.
TEST(ServingLayersTest, LoadSheddingRefusesAndClosesTheConnection) {
  const LoadSheddingMetrics& m = loadSheddingMetrics();
  testsupport::Gate release;
  testsupport::Arrivals inside;
  ServingOptions config;
  config.MaxInflightRequests = 2;
  std::mutex waiters_mu;
  std::vector<std::thread> waiters;  // GUARDED_BY(waiters_mu) while served
  RunningServer server(config, [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      std::lock_guard lock(waiters_mu);
      // Held, without its loop thread, until the test releases it; the
      // load-shedding layer counts it inside until then.
      auto pending = std::make_shared<http::ResponseWriter::Pending>(w.Defer());
      waiters.emplace_back([&, loop = r.loop, pending] {
        EXPECT_TRUE(release.Wait());
        loop->Post([&w, pending] {
          w.Write("served /slow");
          pending->Finish();
        });
      });
      inside.Arrive();
      return;
    }
    w.Write("served " + r.path);
  });
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& t : threads) t.join();
    }
  } join{waiters};

  double throttled = m.throttledRequests.Value();
  double allowed = m.allowedRequests.Value();
  double counted_429 = servingMetrics().totalRequests.WithLabelValues({"429", "get"}).Value();

  RawConn slow1(server.Addr()), slow2(server.Addr());
  ASSERT_TRUE(slow1.Send(Get("/slow")));
  ASSERT_TRUE(slow2.Send(Get("/slow")));
  ASSERT_TRUE(inside.WaitFor(2));

  RawConn third(server.Addr());
  ASSERT_TRUE(third.Send(Get("/fast")));
  auto refused = third.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "Throttled\n");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(m.throttledRequests.Value(), throttled + 1);
  EXPECT_EQ(m.allowedRequests.Value(), allowed + 2);
  // Refusals are still counted by the request counter outside the layer.
  EXPECT_EQ(servingMetrics().totalRequests.WithLabelValues({"429", "get"}).Value(), counted_429 + 1);

  RawConn health(server.Addr());
  ASSERT_TRUE(health.Send(Get("/health")));
  auto ok = health.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  release.Open();
  for (RawConn* c : {&slow1, &slow2}) {
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "served /slow");
  }
  // The held connections stay usable, and the next request is allowed.
  ASSERT_TRUE(slow1.Send(Get("/fast")));
  auto after = slow1.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(m.throttledRequests.Value(), throttled + 1);
}

// The proxy layer sits inside the request counter and outside the
// application: the application sees the forwarded client.
TEST(ServingLayersTest, TrustedProxyRewritesTheRequest) {
  std::mutex mu;
  std::string seen;
  ServingOptions config;
  config.TrustedForwarders = {"127.0.0.0/8"};
  RunningServer server(config, [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    seen = r.remote_addr + " " + r.scheme + " " + r.host;
    w.Write("ok");
  });
  RawConn c(server.Addr());
  ASSERT_TRUE(
      c.Send("GET /x HTTP/1.1\r\nHost: internal\r\nX-Forwarded-For: 198.51.100.7, 203.0.113.9\r\n"
             "X-Forwarded-Proto: https\r\nX-Forwarded-Host: login.example.com\r\n\r\n"));
  ASSERT_TRUE(c.Read());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "203.0.113.9 https login.example.com");
}

}  // namespace
}  // namespace sso::serverutil
