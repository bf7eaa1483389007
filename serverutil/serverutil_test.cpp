/*
 * Checks the login server's assembled frame without listening on a socket. Most tests call the
 * handler from defaultHandler with recorded requests: routing of the debug paths, the health and
 * metrics replies, and the metrics text as promtool judges it. That handler leaves out the layers
 * chosen by ServingOptions, so these are tested separately by building a server that is never
 * started. The endpoint name used for tracing is compared with the machine's own host name.
 */
#include "serverutil/serverutil.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/promtool_testing.h"
#include "serverutil/serverutil_internal.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

// "/debug/" beside the frame's routes (frame_test.cpp has those), outside
// the application.
TEST(DefaultHandlerTest, DebugRoutes) {
  // Counts calls because the status alone cannot tell who answered: the application replies 404,
  // and so do two of the debug paths below.
  int app_calls = 0;
  http::Handler h = defaultHandler([&](http::ResponseWriter& w, http::Request&) {
    ++app_calls;
    w.WriteHeader(404);
  });
  // "/debug" without the slash is answered by a redirect and must not fall through to the
  // application either.
  const std::pair<const char*, int> cases[] = {
      {"/debug/vars", 200},       {"/debug/pprof/", 200},  {"/debug/pprof/cmdline", 200},
      {"/debug/pprof/heap", 404}, {"/debug/nothing", 404}, {"/debug", 301},
  };
  for (const auto& [target, code] : cases) {
    SCOPED_TRACE(target);
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
    EXPECT_EQ(w.Code(), code);
  }
  // Covers all the requests of the loop at once.
  EXPECT_EQ(app_calls, 0);
  http::ResponseRecorder w;
  // Shares the letters of "/debug" but is not under "/debug/", so it belongs to the application.
  http::Request r = http::NewRequest("GET", "/debugger");
  h(w, r);
  EXPECT_EQ(app_calls, 1);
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
  // Adjacent literals join into one string, so each HELP line must be directly followed by its
  // TYPE line, and for the two counters by the value. They stay at 0 because defaultHandler does
  // not include the load-shedding layer and no other test here sends a request through it.
  for (const char* want : {"# HELP http_requests_inflight Number of in-flight requests.\n"
                           "# TYPE http_requests_inflight gauge\n",
                           "# HELP ls_allowed_requests Requests allowed by the load shedding wrapper.\n"
                           "# TYPE ls_allowed_requests counter\nls_allowed_requests 0\n",
                           "# HELP ls_throttled_requests Requests throttled by the load shedding wrapper.\n"
                           "# TYPE ls_throttled_requests counter\nls_throttled_requests 0\n",
                           "# TYPE process_resident_memory_bytes gauge\n"}) {
    EXPECT_NE(m.Body().find(want), std::string::npos) << want;
  }
}

TEST(BuildHTTPServerTest, ConfigurableLayers) {
  // Builds options that differ from the defaults only in what `set` changes.
  auto with = [](auto set) {
    ServingOptions c;
    set(c);
    return c;
  };
  struct Case {
    const char* name;
    ServingOptions config;
    bool ok;
    // Stays empty for the cases that succeed, where the error text is compared too.
    std::string error = "";
  } cases[] = {
      {"defaults", ServingOptions{}, true},
      {"negative limit", with([](auto& c) { c.MaxInflightRequests = -1; }), true},
      {"limit", with([](auto& c) { c.MaxInflightRequests = 10; }), true},
      {"forwarders", with([](auto& c) {
         c.TrustedForwarders = {"10.0.0.0/8", ""};
       }),
       true},
      {"empty forwarder list", with([](auto& c) { c.TrustedForwarders = {}; }), true},
      {"bad forwarder", with([](auto& c) {
         c.TrustedForwarders = {"10.0.0.0/8", "proxy"};
       }),
       false, "could not parse 'proxy'"},
      // TLS set-up errors come back unchanged, before anything listens.
      {"tls without files", with([](auto& c) { c.TLS = ServerTLSOptions{}; }), false,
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
  // One byte less than the zeroed buffer, so the name is terminated even if it fills the space
  // given.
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

// The login server's exposition parses with promtool. Its linter flags the
// load-shedding counters, whose fixed names lack the "_total" suffix; any
// other finding fails.
TEST(MetricsTest, PromtoolAcceptsExposition) {
  http::Handler h = defaultHandler(http::NotFound);
  // Sent before the scrape so that the text checked includes metrics of requests already served.
  for (const char* target : {"/a", "/b"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
  }
  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);

  platform::metrics::PromtoolResult checked = platform::metrics::CheckWithPromtool(m.Body());
  // A negative status ends the test here, before the output is read as findings.
  ASSERT_GE(checked.exit_code, 0);
  std::istringstream lines(checked.output);
  std::string line;
  // Each line of output must be one of the two known findings, so unexpected text fails even when
  // the exit status is acceptable.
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
