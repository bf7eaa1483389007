#include "serverutil/serverutil.h"

#include <sys/signalfd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/promtool_testing.h"
#include "platform/testing/sync.h"
#include "serverutil/serverutil_internal.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

double RequestCount(std::string_view code, std::string_view method) {
  return servingMetrics().totalRequests.WithLabelValues({code, method}).Value();
}

struct AppSpy {
  int calls = 0;
  std::string last_path;
  double inflight_seen = -1;
};

http::Handler SpyApp(AppSpy& spy, int status) {
  return [&spy, status](http::ResponseWriter& w, http::Request& r) {
    ++spy.calls;
    spy.last_path = r.path;
    spy.inflight_seen = servingMetrics().inFlightRequests.Value();
    if (status) {
      w.WriteHeader(status);
    } else {
      w.Write("implicit 200");
    }
  };
}

TEST(DefaultHandlerTest, Routes) {
  AppSpy spy;
  http::Handler h = defaultHandler(SpyApp(spy, 404));
  struct Case {
    const char* target;
    int code;
    bool to_app;
    const char* body_prefix;
  } cases[] = {
      {"/health", 200, false, "OK"},
      {"/health/x", 404, true, ""},
      {"/healthz", 404, true, ""},
      {"/metrics", 200, false, "# HELP "},
      {"/metrics/x", 404, true, ""},
      {"/debug/vars", 200, false, "{"},
      {"/debug/pprof/", 200, false, "<html>"},
      {"/debug/pprof/cmdline", 200, false, ""},
      {"/debug/pprof/heap", 404, false, "Unknown profile"},
      {"/debug/nothing", 404, false, "404 page not found"},
      {"/debug", 301, false, ""},
      {"/", 404, true, ""},
      {"/login?r=x", 404, true, ""},
      {"//health", 301, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int before = spy.calls;
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", c.target);
    h(w, r);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(spy.calls - before, c.to_app ? 1 : 0);
    EXPECT_TRUE(w.Body().starts_with(c.body_prefix)) << w.Body();
  }
}

TEST(DefaultHandlerTest, HealthAndMetricsReplies) {
  http::Handler h = defaultHandler(http::NotFound);
  http::ResponseRecorder health;
  http::Request r = http::NewRequest("GET", "/health");
  h(health, r);
  EXPECT_EQ(health.Body(), "OK");

  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);
  EXPECT_EQ(m.ResultHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* want :
       {"# HELP http_requests_inflight Number of in-flight requests.\n"
        "# TYPE http_requests_inflight gauge\n",
        "# HELP ls_allowed_requests Requests allowed by the load shedding wrapper.\n"
        "# TYPE ls_allowed_requests counter\nls_allowed_requests 0\n",
        "# HELP ls_throttled_requests Requests throttled by the load shedding wrapper.\n"
        "# TYPE ls_throttled_requests counter\nls_throttled_requests 0\n",
        "# TYPE process_resident_memory_bytes gauge\n"}) {
    EXPECT_NE(m.Body().find(want), std::string::npos) << want;
  }
}

// Once the drain begins, "/health" tells the balancer to stop sending while
// everything else is still answered, each reply ending its connection.
TEST(DefaultHandlerTest, DrainingFailsHealthAndClosesConnections) {
  std::atomic<bool> draining = false;
  AppSpy spy;
  http::Handler h = defaultHandler(SpyApp(spy, 0), &draining);
  struct Case {
    const char* target;
    int serving_code, draining_code;
    const char* serving_body;
    const char* draining_body;
  } cases[] = {
      {"/health", 200, 503, "OK", "draining"},
      {"/login", 200, 200, "implicit 200", "implicit 200"},
      {"/metrics", 200, 200, "# HELP ", "# HELP "},
  };
  for (bool now_draining : {false, true}) {
    draining = now_draining;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (now_draining ? " draining" : " serving"));
      http::ResponseRecorder w;
      http::Request r = http::NewRequest("GET", c.target);
      h(w, r);
      EXPECT_EQ(w.Code(), now_draining ? c.draining_code : c.serving_code);
      EXPECT_TRUE(w.Body().starts_with(now_draining ? c.draining_body : c.serving_body)) << w.Body();
      EXPECT_EQ(w.ResultHeader().Get("Connection"), now_draining ? "close" : "");
    }
  }
}

TEST(DefaultHandlerTest, CountsApplicationRequestsOnly) {
  AppSpy spy;
  http::Handler h = defaultHandler(SpyApp(spy, 404));
  double get404 = RequestCount("404", "get");
  double post404 = RequestCount("404", "post");
  for (const char* target : {"/health", "/metrics", "/debug/vars", "/debug/pprof/"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
  }
  EXPECT_EQ(RequestCount("404", "get"), get404);

  for (const char* method : {"GET", "get", "POST"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, "/health/x");
    h(w, r);
  }
  EXPECT_EQ(RequestCount("404", "get"), get404 + 2);
  EXPECT_EQ(RequestCount("404", "post"), post404 + 1);

  // Methods outside the standard set share one label value.
  double other404 = RequestCount("404", "other");
  for (const char* method : {"PROPFIND", "X-INVENTED-1", "X-INVENTED-2", "GETX"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, "/app");
    h(w, r);
  }
  EXPECT_EQ(RequestCount("404", "other"), other404 + 4);

  // The exposition carries the series with the constant label.
  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);
  EXPECT_NE(m.Body().find("http_requests_total{code=\"404\",handler=\"all\",method=\"post\"} "),
            std::string::npos)
      << m.Body();
  EXPECT_EQ(m.Body().find("propfind"), std::string::npos);
  EXPECT_EQ(m.Body().find("x-invented"), std::string::npos);
}

TEST(InstrumentHandlerTest, GaugeAroundCounter) {
  AppSpy spy;
  http::Handler h = instrumentHandler(SpyApp(spy, 0));
  double inflight = servingMetrics().inFlightRequests.Value();
  double ok = RequestCount("200", "delete");
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("DELETE", "/x");
  h(w, r);
  EXPECT_EQ(spy.inflight_seen, inflight + 1);
  EXPECT_EQ(servingMetrics().inFlightRequests.Value(), inflight);
  // A handler that only wrote a body answered 200.
  EXPECT_EQ(RequestCount("200", "delete"), ok + 1);
}

TEST(BuildHTTPServerTest, ConfigurableLayers) {
  auto with = [](auto set) {
    server::ServerConfig c;
    set(c);
    return std::optional(c);
  };
  struct Case {
    const char* name;
    std::optional<server::ServerConfig> config;
    bool ok;
    std::string error = "";
  } cases[] = {
      {"absent", std::nullopt, true},
      {"empty", server::ServerConfig{}, true},
      {"negative limit", with([](auto& c) { c.MaxInflightRequests = -1; }), true},
      {"limit", with([](auto& c) { c.MaxInflightRequests = 10; }), true},
      {"forwarders", with([](auto& c) { c.TrustedForwarders = {"10.0.0.0/8", ""}; }), true},
      {"empty forwarder list", with([](auto& c) { c.TrustedForwarders = {}; }), true},
      {"bad forwarder", with([](auto& c) { c.TrustedForwarders = {"10.0.0.0/8", "proxy"}; }), false,
       "could not parse 'proxy'"},
      // TLS set-up errors come back unchanged, before anything listens.
      {"tls without files", with([](auto& c) { c.TLS = server::TLSServerConfig{}; }), false,
       "open : No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = buildHTTPServer(c.config, http::NotFound);
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(platform::ErrorOf(s).String(), c.error);
  }
}

TEST(EndpointNameTest, HostNameAndPort) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* addr;
    std::string want;
  } cases[] = {
      {":4141", std::string(host) + ":4141"},
      {"127.0.0.1:8080", std::string(host) + ":8080"},
      {"[::1]:443", std::string(host) + ":443"},
      {"example.org:", std::string(host) + ":"},
      {"4141", "4141"},
      {"a:b:c", "a:b:c"},
      {"[::1]", "[::1]"},
      {"[::1:80", "[::1:80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(guessEndpointName(c.addr), c.want);
  }
}

// The serving frame's exposition parses with promtool. Its linter flags the
// load-shedding counters, whose fixed names lack the "_total" suffix; any
// other finding fails.
// Without its signal queue the server could never be stopped gracefully:
// Serve fails at once instead of serving.
TEST(ServeTest, FailedSignalQueueFailsStartUp) {
  signalfdFunc = [](int, const sigset_t*, int) {
    errno = EMFILE;
    return -1;
  };
  struct Outcome {
    std::promise<platform::Result<void>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto returned = outcome->result.get_future();
  // Detached: before the fix Serve never returned.
  std::thread([outcome] {
    outcome->result.set_value(
        Serve([](http::ResponseWriter&, http::Request&) {}, std::nullopt, "127.0.0.1:0"));
  }).detach();
  ASSERT_EQ(returned.wait_for(testsupport::kSafety), std::future_status::ready) << "Serve kept serving";
  signalfdFunc = ::signalfd;
  auto r = returned.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "signalfd: Too many open files");
}

TEST(MetricsTest, PromtoolAcceptsExposition) {
  http::Handler h = defaultHandler(http::NotFound);
  for (const char* target : {"/a", "/b"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
  }
  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);

  platform::metrics::PromtoolResult checked = platform::metrics::CheckWithPromtool(m.Body());
  ASSERT_GE(checked.exit_code, 0);
  std::istringstream lines(checked.output);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line == "ls_allowed_requests counter metrics should have \"_total\" suffix" ||
                line == "ls_throttled_requests counter metrics should have \"_total\" suffix")
        << line;
  }
  // 3 is promtool's exit status for lint findings only; 1 is a parse error.
  EXPECT_TRUE(checked.exit_code == 0 || checked.exit_code == 3) << checked.output;
}

}  // namespace
}  // namespace sso::serverutil
