// The process-wide switch and its one-time set-up, in a process of their
// own: a process decides tracing once. Built twice: SSO_SETUP_RESOLVES
// picks the endpoint that resolves.
#include <stdlib.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientutil/backend.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"
#include "tracing/collector_testing.h"
#include "tracing/tracing.h"

namespace sso::tracing {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what tracing decides at start-up and how that decision shows in handlers and outgoing
// calls. Each test adjusts the environment, calls Init with a made-up argv and then WrapHandler,
// and reads the outcome from Enabled, the captured log lines and, where a call is made, the B3
// headers a loopback backend saw. The set-up behind WrapHandler runs once per process, so the
// failing and the working endpoint are tried in separate builds. Log lines are appended under the
// mutex because several threads may log at once.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last, so it is built after and destroyed before the mutex and vector its callback
  // uses.
  platform::ScopedLogCapture capture{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
};

// A plain-HTTP backend on loopback that answers "{}" and keeps the B3
// headers of each request ("" for one not sent).
class FakeBackend {
 public:
  FakeBackend() {
    // The headers are stored before the reply is written, so a caller that has its answer finds
    // them in Seen().
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            std::vector<std::string> seen;
            for (const char* name : {"X-B3-TraceId", "X-B3-SpanId", "X-B3-ParentSpanId", "X-B3-Sampled"})
              seen.push_back(r.header.Get(name));
            seen_.push_back(std::move(seen));
          }
          w.Header().Set("Content-Type", "application/json");
          w.Write("{}");
        },
        http::ServerOptions{});
    if (!server_->Listen("127.0.0.1:0")) return;
    // serving_ stays invalid when listening fails, which the destructor checks before waiting.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~FakeBackend() {
    (void)server_->Close();
    // The serving thread uses this object, so it must have ended before the members are destroyed.
    if (serving_.valid()) serving_.wait();
  }
  // One call through a backend client made now, for the request whose
  // context is `parent`.
  platform::Result<void> Call(const platform::Context& parent) {
    auto backend = clientutil::NewBackend(clientutil::BackendOptions{"http://" + server_->Addr(), {}, false, false});
    if (!backend) return platform::Fail(backend.error());
    // The deadline is layered on parent, so a server span stored there still reaches the client
    // while the call gets a time limit.
    auto [ctx, cancel] = platform::Context::WithTimeout(parent, std::chrono::seconds(20));
    auto r = (*backend)->Call(ctx, "", "/api/open", {{"username", "alice"}}, nullptr);
    cancel();
    (*backend)->Close();
    return r;
  }
  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<platform::Result<void>> serving_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;
};

#ifndef SSO_SETUP_RESOLVES

// A plain function, not a lambda, so target<AppFunc>() can recover its address and show that no
// layer was added.
void App(http::ResponseWriter& w, http::Request&) { w.Write("ok"); }
using AppFunc = void (*)(http::ResponseWriter&, http::Request&);

TEST(Setup, AnEndpointThatCannotBeResolvedTurnsTracingOffOnce) {
  testsupport::TempDir dir;
  std::string conf = dir.WriteFile("client.conf", R"({"report_url": "http://127.0.0.1:9/api/v2/spans"})");
  ASSERT_EQ(setenv("TRACING_CONFIG", conf.c_str(), 1), 0);
  unsetenv("TRACING_ENABLE");
  char name[] = "/usr/bin/sso-server";
  char* argv[] = {name, nullptr};
  Logs logs;
  Init(1, argv);
  // Init reads only the configuration; the bad host is not noticed until WrapHandler resolves it.
  ASSERT_TRUE(Enabled());
  EXPECT_THAT(logs.lines, IsEmpty());

  // Concurrent first calls run the set-up once and all see its result.
  std::vector<http::Handler> got(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector already sized to four, so no lock is needed.
  for (auto& h : got) threads.emplace_back([&h] { h = WrapHandler(App, "no-such-host.invalid:4141"); });
  for (auto& t : threads) t.join();
  // A host that resolves does not bring tracing back: the switch is off, so WrapHandler returns
  // before the set-up.
  got.push_back(WrapHandler(App, "localhost:4141"));

  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_THAT(logs.lines[0], ::testing::MatchesRegex("warning: error creating tracing endpoint: "
                                                     "lookup no-such-host\\.invalid: .+, tracing disabled"));
  EXPECT_FALSE(Enabled());
  for (auto& h : got) {
    // Served untraced: the very handler given.
    ASSERT_NE(h.target<AppFunc>(), nullptr);
    EXPECT_EQ(*h.target<AppFunc>(), &App);
  }
  EXPECT_FALSE(ClientSpan::Start(platform::Context::Background(), "POST", "/x").Recording());

  // Backend transports built from now on carry no trace.
  FakeBackend backend;
  ASSERT_TRUE(backend.Call(platform::Context::Background()));
  EXPECT_THAT(backend.Seen(), ElementsAre(ElementsAre("", "", "", "")));
}

// The value 0 is tested before the file is read, so whatever TRACING_CONFIG still holds causes no
// warning.
TEST(Setup, OffWithoutConfigurationLeavesTheHandler) {
  // Init decides afresh; while off, WrapHandler returns at once.
  ASSERT_EQ(setenv("TRACING_ENABLE", "0", 1), 0);
  char name[] = "sso-server";
  char* argv[] = {name, nullptr};
  Logs logs;
  Init(1, argv);
  EXPECT_FALSE(Enabled());
  http::Handler h = WrapHandler(App, "localhost:4141");
  EXPECT_EQ(*h.target<AppFunc>(), &App);
  EXPECT_THAT(logs.lines, IsEmpty());
}

#else

TEST(Setup, EnabledReportsUnderTheProgramsBaseName) {
  testing::FakeCollector collector;
  ASSERT_TRUE(collector.ok());
  testsupport::TempDir dir;
  std::string conf = dir.WriteFile("client.conf", R"({"report_url": ")" + collector.URL() + R"("})");
  ASSERT_EQ(setenv("TRACING_CONFIG", conf.c_str(), 1), 0);
  // Inherited values could override the file or the base name, so both are cleared.
  unsetenv("TRACING_ENABLE");
  unsetenv("TRACING_SERVICE");
  char name[] = "/opt/sso/bin/login-front";
  char* argv[] = {name, nullptr};
  Logs logs;
  Init(1, argv);
  ASSERT_TRUE(Enabled());
  FakeBackend backend;
  http::Handler h = WrapHandler(
      [&backend](http::ResponseWriter& w, http::Request& r) {
        // r.context carries the server span put there by the wrapping layer; a fresh context would
        // start a separate trace. A failed call leaves the body empty and fails the check below.
        if (backend.Call(r.context)) w.Write("ok");
      },
      "localhost:4141");
  EXPECT_THAT(logs.lines, ElementsAre("tracing enabled (report_url " + collector.URL() + ")"));
  EXPECT_TRUE(Enabled());

  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/app-path?x=1");
  h(w, r);
  EXPECT_EQ(w.Body(), "ok");
  // Spans are posted from the reporter's thread, so the test waits for delivery.
  auto server = collector.WaitForSpan([](const nlohmann::json& s) { return s["kind"] == "SERVER"; });
  ASSERT_FALSE(server.is_null());
  EXPECT_EQ(server["name"], "/app-path");
  EXPECT_EQ(server["localEndpoint"]["serviceName"], "login-front");
  EXPECT_EQ(server["localEndpoint"]["port"], 4141);

  // The backend call: a client span under the server span, sent along.
  auto client = collector.WaitForSpan([](const nlohmann::json& s) { return s["kind"] == "CLIENT"; });
  ASSERT_FALSE(client.is_null());
  EXPECT_EQ(client["traceId"], server["traceId"]);
  EXPECT_EQ(client["parentId"], server["id"]);
  EXPECT_EQ(client["tags"]["http.path"], "/api/open");
  EXPECT_EQ(client["tags"]["http.status_code"], "200");
  EXPECT_THAT(backend.Seen(),
              ElementsAre(ElementsAre(client["traceId"].get<std::string>(), client["id"].get<std::string>(),
                                      server["id"].get<std::string>(), "1")));
}

#endif

}  // namespace
}  // namespace sso::tracing
