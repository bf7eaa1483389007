/*
 * Checks the serving frame at two levels. The handlers from frameHandler and instrumentHandler are
 * called directly with a ResponseRecorder, without a socket, while ServeUntilSignal is called as a
 * program would call it, up to a real SIGTERM sent to the test process. Request metrics live in
 * the process-wide registry and carry over from one test to the next, so counts are compared as
 * differences from a reading taken first. Two tests also change state of the whole process: one
 * swaps signalfdFunc and puts it back, the other leaves the termination signals blocked.
 */
#include "serverutil/frame.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "platform/testing/net.h"
#include "platform/testing/sync.h"
#include "serverutil/frame_internal.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

// The values go in the order code, method; the constant handler="all" label is not passed. The
// count covers the whole process, so callers compare it with an earlier reading, never with an
// absolute number.
double RequestCount(std::string_view code, std::string_view method) {
  return servingMetrics().totalRequests.WithLabelValues({code, method}).Value();
}

// What the application saw of the requests that reached it. The fields are plain, not atomic,
// which holds because the handler runs on the test's own thread here. An inflight_seen of -1 means
// that the handler has not run.
struct AppSpy {
  int calls = 0;
  std::string last_path;
  double inflight_seen = -1;
};

// The handler keeps a reference to `spy`, so the spy must outlive it. A status of 0 skips
// WriteHeader and writes only a body, which exercises the path where the 200 is implied.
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

http::Handler Text(std::string body) {
  return [body](http::ResponseWriter& w, http::Request&) { w.Write(body); };
}

// The application answers 404 to everything, so a 404 alone does not tell who replied; the change
// in the spy's call count does. "/ops" without its slash and the doubled slash in "//health" are
// both redirected by the multiplexer and must not reach the application.
TEST(FrameHandlerTest, Routes) {
  AppSpy spy;
  http::Handler h = frameHandler(SpyApp(spy, 404), {{"/ops/", Text("ops")}, {"/info", Text("info")}});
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
      {"/ops/a/b", 200, false, "ops"},
      {"/ops", 301, false, ""},
      {"/info", 200, false, "info"},
      {"/info/x", 404, true, ""},
      // Without a route of its own, "/debug/" is the application's.
      {"/debug/vars", 404, true, ""},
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
    // An empty prefix matches any body, so those rows check only the status and who was called.
    EXPECT_TRUE(w.Body().starts_with(c.body_prefix)) << w.Body();
  }
}

TEST(FrameHandlerTest, HealthAndMetricsReplies) {
  http::Handler h = frameHandler(http::NotFound);
  http::ResponseRecorder health;
  http::Request r = http::NewRequest("GET", "/health");
  h(health, r);
  EXPECT_EQ(health.Body(), "OK");
  EXPECT_EQ(health.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");

  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);
  EXPECT_EQ(m.ResultHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // HELP and TYPE are searched as one string, so the test also fixes that they follow each other
  // directly.
  for (const char* want : {"# HELP http_requests_inflight Number of in-flight requests.\n"
                           "# TYPE http_requests_inflight gauge\n",
                           "# TYPE process_resident_memory_bytes gauge\n"}) {
    EXPECT_NE(m.Body().find(want), std::string::npos) << want;
  }
  // The core carries no layer's counters: a program without load shedding
  // shows none.
  EXPECT_EQ(m.Body().find("ls_allowed_requests"), std::string::npos);
}

// Once the drain begins, "/health" tells the balancer to stop sending while
// everything else is still answered, each reply ending its connection.
TEST(FrameHandlerTest, DrainingFailsHealthAndClosesConnections) {
  // Declared before the handler, which keeps a pointer to it and reads it while serving.
  std::atomic<bool> draining = false;
  AppSpy spy;
  http::Handler h = frameHandler(SpyApp(spy, 0), {{"/ops/", Text("ops")}}, &draining);
  struct Case {
    const char* target;
    int serving_code, draining_code;
    const char* serving_body;
    const char* draining_body;
  } cases[] = {
      {"/health", 200, 503, "OK", "draining"},
      {"/login", 200, 200, "implicit 200", "implicit 200"},
      {"/metrics", 200, 200, "# HELP ", "# HELP "},
      {"/ops/x", 200, 200, "ops", "ops"},
  };
  // Both passes use the same handler, so the second one shows that the flag is read on each
  // request and not once when the handler is built.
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

TEST(FrameHandlerTest, CountsApplicationRequestsOnly) {
  AppSpy spy;
  http::Handler h = frameHandler(SpyApp(spy, 404), {{"/ops/", Text("ops")}});
  // Both the 404 and the 200 series are read: the application would answer 404, but the frame's
  // own routes answer 200, so a request counted by mistake would show up under 200.
  double get404 = RequestCount("404", "get");
  double post404 = RequestCount("404", "post");
  double get200 = RequestCount("200", "get");
  for (const char* target : {"/health", "/metrics", "/ops/x"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
  }
  EXPECT_EQ(RequestCount("404", "get"), get404);
  EXPECT_EQ(RequestCount("200", "get"), get200);

  // The method label is in lower case, so "GET" and "get" fall into one series: "get" rises by 2
  // and "post" by 1. "/health/x" is used because it looks like a frame path but belongs to the
  // application.
  for (const char* method : {"GET", "get", "POST"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest(method, "/health/x");
    h(w, r);
  }
  EXPECT_EQ(RequestCount("404", "get"), get404 + 2);
  EXPECT_EQ(RequestCount("404", "post"), post404 + 1);

  // Methods outside the standard set share one label value.
  double other404 = RequestCount("404", "other");
  // "GETX" shows that the whole method name is compared, not just its beginning. All four requests
  // land in "other", hence the rise of 4.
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
  EXPECT_NE(m.Body().find("http_requests_total{code=\"404\",handler=\"all\",method=\"post\"} "), std::string::npos)
      << m.Body();
  // A client can send any method name it likes; were the names used as label values, each new one
  // would add a series that stays in the registry.
  EXPECT_EQ(m.Body().find("propfind"), std::string::npos);
  EXPECT_EQ(m.Body().find("x-invented"), std::string::npos);
}

TEST(InstrumentHandlerTest, GaugeAroundCounter) {
  AppSpy spy;
  http::Handler h = instrumentHandler(SpyApp(spy, 0));
  // Read before the request, since earlier tests may have moved both metrics. The handler must see
  // the gauge one higher, and it must be back at this value once the call returns.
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

// The frame's exposition parses with promtool, without a single finding.
TEST(FrameMetricsTest, PromtoolAcceptsExposition) {
  http::Handler h = frameHandler(http::NotFound);
  // Application requests come first, so that the labelled request counter has at least one series
  // in the text that is checked.
  for (const char* target : {"/a", "/b"}) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", target);
    h(w, r);
  }
  http::ResponseRecorder m;
  http::Request mr = http::NewRequest("GET", "/metrics");
  h(m, mr);
  platform::metrics::PromtoolResult checked = platform::metrics::CheckWithPromtool(m.Body());
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
}

// Without its signal queue the server could never be stopped gracefully:
// ServeUntilSignal fails at once instead of serving.
TEST(ServeUntilSignalTest, FailedSignalQueueFailsStartUp) {
  // The replacement sets errno as the real call would on failure; the error message expected at
  // the end is built from that EMFILE.
  signalfdFunc = [](int, const sigset_t*, int) {
    errno = EMFILE;
    return -1;
  };
  struct Outcome {
    std::promise<platform::Result<void>> result;
  };
  // Shared with the detached thread, which may still be running when a failed assertion ends this
  // test; a promise on the stack would be gone by then.
  auto outcome = std::make_shared<Outcome>();
  auto returned = outcome->result.get_future();
  // Detached: were the failure ignored, it would never return.
  std::thread([outcome] {
    outcome->result.set_value(ServeUntilSignal([](http::ResponseWriter&, http::Request&) {}, "127.0.0.1:0"));
  }).detach();
  ASSERT_EQ(returned.wait_for(testsupport::kSafety), std::future_status::ready) << "kept serving";
  // Put back only after the call has returned, when the other thread no longer uses the pointer,
  // so that later tests get the real signalfd.
  signalfdFunc = ::signalfd;
  auto r = returned.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "signalfd: Too many open files");
}

// The port is not a number, so listening fails before there is a bound address to publish.
// `stopped` undoes what `listening` did, so it must not run either.
TEST(ServeUntilSignalTest, ListenFailureIsReturnedWithoutHooks) {
  bool listening = false, stopped = false;
  FrameOptions options;
  options.listening = [&](http::Server&) { listening = true; };
  options.stopped = [&] { stopped = true; };
  auto r = ServeUntilSignal(http::NotFound, "127.0.0.1:notaport", std::move(options));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(listening);
  EXPECT_FALSE(stopped);
}

// A whole life: serving with the routes and the hooks, then SIGTERM: while a
// client holds a connection, "/health" fails and the rest is still served;
// when it leaves, the call returns success after `stopped`.
TEST(ServeUntilSignalTest, ServesUntilTerminationThenDrains) {
  // Every thread of this process from here on, the frame's included, has
  // the signals blocked: the one sent below waits for the frame's queue.
  BlockTerminationSignals();
  // Port 0 lets the system choose a free port; the promise brings the address actually bound from
  // the serving thread to this one.
  std::promise<std::string> bound;
  std::atomic<bool> stopped = false;
  FrameOptions options;
  options.server.event_loops = 1;
  options.routes.emplace_back("/ops", Text("ops"));
  options.listening = [&](http::Server& server) { bound.set_value(server.Addr()); };
  options.stopped = [&] { stopped = true; };
  // The call blocks until the signal, so it needs its own thread. With a deferred launch it would
  // not start before serving.get(), and the wait for the address below would time out.
  auto serving =
      std::async(std::launch::async, [&] { return ServeUntilSignal(Text("app"), "127.0.0.1:0", std::move(options)); });
  auto addr_future = bound.get_future();
  ASSERT_EQ(addr_future.wait_for(testsupport::kSafety), std::future_status::ready);
  const std::string addr = addr_future.get();

  // Opened before the signal and kept open on purpose: with no connection open at the signal, the
  // drain notice is skipped and the listener closes at once, leaving no time to see "/health"
  // fail.
  testsupport::RawConn held(addr);
  ASSERT_TRUE(held.connected());
  // Each request goes over the same held connection, which HTTP/1.1 keeps open between requests
  // unless a side asks to close it.
  auto get = [&](std::string_view path) {
    EXPECT_TRUE(held.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    return held.Read();
  };
  for (auto [path, body] : {std::pair{"/health", "OK"}, {"/ops", "ops"}, {"/anything", "app"}}) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
  }

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The drain notice: "/health" fails from the signal on, on a fresh
  // connection too, while the application still answers.
  std::optional<testsupport::RawResponse> health;
  const auto give_up = std::chrono::steady_clock::now() + testsupport::kSafety;
  // The frame takes the signal on another thread, so the first probes may still get 200. The loop
  // goes on until the status changes, and the deadline keeps a frame that ignores the signal from
  // hanging the test.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "/health never failed";
    testsupport::RawConn probe(addr);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    health = probe.Read();
    ASSERT_TRUE(health);
    if (health->status != 200) break;
  }
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "draining");
  EXPECT_EQ(health->Header("Connection"), "close");
  // The held connection has been idle since before the signal, yet its next request is answered in
  // full. That reply carries "Connection: close", and the server then ends the connection, which
  // WaitClosed confirms.
  auto app = get("/anything");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->body, "app");
  EXPECT_EQ(app->Header("Connection"), "close");
  EXPECT_TRUE(held.WaitClosed());

  ASSERT_EQ(serving.wait_for(testsupport::kSafety), std::future_status::ready);
  auto r = serving.get();
  EXPECT_TRUE(r.has_value()) << platform::ErrorOf(r).String();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace sso::serverutil
