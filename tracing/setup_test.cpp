// The process-wide switch and its one-time set-up, in a process of their
// own: a process decides tracing once. Built twice: SSO_SETUP_RESOLVES
// picks the endpoint that resolves.
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"
#include "tracing/collector_testing.h"
#include "tracing/tracing.h"

namespace sso::tracing {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void App(http::ResponseWriter& w, http::Request&) { w.Write("ok"); }
using AppFunc = void (*)(http::ResponseWriter&, http::Request&);

struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
};

#ifndef SSO_SETUP_RESOLVES

TEST(Setup, AnEndpointThatCannotBeResolvedTurnsTracingOffOnce) {
  testsupport::TempDir dir;
  std::string conf = dir.WriteFile("client.conf", R"({"report_url": "http://127.0.0.1:9/api/v2/spans"})");
  ASSERT_EQ(setenv("TRACING_CONFIG", conf.c_str(), 1), 0);
  unsetenv("TRACING_ENABLE");
  char name[] = "/usr/bin/sso-server";
  char* argv[] = {name, nullptr};
  Logs logs;
  Init(1, argv);
  ASSERT_TRUE(Enabled());
  EXPECT_THAT(logs.lines, IsEmpty());

  // Concurrent first calls run the set-up once and all see its result.
  std::vector<http::Handler> got(4);
  std::vector<std::thread> threads;
  for (auto& h : got) threads.emplace_back([&h] { h = WrapHandler(App, "no-such-host.invalid:4141"); });
  for (auto& t : threads) t.join();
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
  EXPECT_FALSE(ClientSpan::Start("POST", "/x").Recording());
}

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
  unsetenv("TRACING_ENABLE");
  unsetenv("TRACING_SERVICE");
  char name[] = "/opt/sso/bin/login-front";
  char* argv[] = {name, nullptr};
  Logs logs;
  Init(1, argv);
  ASSERT_TRUE(Enabled());
  http::Handler h = WrapHandler(App, "localhost:4141");
  EXPECT_THAT(logs.lines, ElementsAre("tracing enabled (report_url " + collector.URL() + ")"));
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(h.target<AppFunc>(), nullptr);

  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/health-of-app?x=1");
  h(w, r);
  EXPECT_EQ(w.Body(), "ok");
  auto span = collector.WaitForSpan([](const nlohmann::json& s) { return s["name"] == "/health-of-app"; });
  ASSERT_FALSE(span.is_null());
  EXPECT_EQ(span["kind"], "SERVER");
  EXPECT_EQ(span["localEndpoint"]["serviceName"], "login-front");
  EXPECT_EQ(span["localEndpoint"]["port"], 4141);
  EXPECT_TRUE(ClientSpan::Start("POST", "/x").Recording());
}

#endif

}  // namespace
}  // namespace sso::tracing
