// Request tracing in the built server: spans reach a fake collector, join
// the caller's trace, carry no query or form value, and tracing changes
// no response whether the collector is up, down or tracing is off.
#include <sodium.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/net.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"
#include "tracing/collector_testing.h"

namespace sso::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Runs the built server as a child process and checks, from outside, what tracing reports and that
// it changes no response. Start picks a port, launches the server with the given environment and
// polls until it is healthy, while TracedEnv writes the client config that points at a report URL.
// The first test sends requests through Fetch and then inspects the spans that FakeCollector
// gathered. The second sends the same requests to three servers, with tracing off, on, and pointed
// at a closed port, and compares the answers.
class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    WriteMinimalServerConfig(dir_);
    ASSERT_TRUE(collector_.ok());
  }

  struct Running {
    std::unique_ptr<Process> process;
    uint16_t port = 0;
  };

  // Starts a server with `env` added; returns once "/health" answers.
  Running Start(std::map<std::string, std::string> env) {
    // A null process in the result means the start failed. ASSERT macros need a function that
    // returns void, so failures here are recorded with EXPECT and the tests assert on the process
    // themselves.
    Running s;
    auto port = PickFreePort();
    EXPECT_TRUE(port);
    if (!port) return s;
    s.port = *port;
    ProcessOptions options;
    options.args = {"-addr",        "127.0.0.1:" + std::to_string(s.port),
                    "-config",      dir_.Path("server.yml"),
                    "-auth-socket", dir_.Path("auth.sock")};
    // emplace adds the variable only when the caller's map has none, so a test can still set its
    // own value.
    env.emplace("TRACING_SERVICE", "");
    options.env = std::move(env);
    auto p = Process::Start(SSO_SERVER_PATH, options);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return s;
    s.process = std::move(*p);
    // A refused connection makes Fetch return nullopt, which counts as "not yet", so polling may
    // begin before the server listens.
    bool healthy = s.process->WaitUntil([&] {
      auto r = Fetch(s.port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      return r && r->status == 200;
    });
    EXPECT_TRUE(healthy) << "server did not become healthy: " << s.process->Stderr();
    return s;
  }

  std::map<std::string, std::string> TracedEnv(const std::string& report_url) {
    // The counter gives each call its own file, client-0.conf, then client-1.conf, so servers
    // started in one test do not overwrite each other's config.
    std::string name = "client-" + std::to_string(configs_++) + ".conf";
    return {{"TRACING_ENABLE", "1"}, {"TRACING_CONFIG", dir_.WriteFile(name, json{{"report_url", report_url}}.dump())}};
  }

  static std::optional<testsupport::RawResponse> Fetch(uint16_t port, const std::string& request) {
    testsupport::RawConn conn("127.0.0.1:" + std::to_string(port));
    if (!conn.connected() || !conn.Send(request)) return std::nullopt;
    return conn.Read();
  }

  TempDir dir_;
  tracing::testing::FakeCollector collector_;
  int configs_ = 0;
};

// The ticket and nonce values here and in the POST form all contain "SECRET", so one substring
// search over the collector's bodies finds a leak of any of them.
const char kExchangeGet[] =
    "GET /exchange?cur_tkt=SECRET-TICKET&cur_svc=app.example.com%2F&new_svc=x&nonce=SECRET-NONCE HTTP/1.1\r\n"
    "Host: login.example.com\r\n\r\n";
// Content-Length must match the form exactly: 8 + 18 for the ticket, 1 for "&", and 8 + 7 for the
// service make 42. Change it together with the form.
const char kExchangePost[] =
    "POST /exchange HTTP/1.1\r\nHost: login.example.com\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 42\r\n\r\n"
    "cur_tkt=SECRET-FORM-TICKET&cur_svc=app.xyz";

TEST_F(Tracing, SpansReachTheCollectorInTheCallersTraceWithoutQueryValues) {
  Running s = Start(TracedEnv(collector_.URL()));
  ASSERT_TRUE(s.process);
  EXPECT_TRUE(s.process->WaitForStderr("tracing enabled (report_url " + collector_.URL() + ")"));

  ASSERT_TRUE(Fetch(s.port, kExchangeGet));
  ASSERT_TRUE(Fetch(s.port, kExchangePost));
  // The caller sends its trace id, its span id and a sampling decision. The server's span must
  // keep the trace id and name the caller's span as its parent.
  auto joined = Fetch(s.port,
                      "GET /nothing HTTP/1.1\r\nHost: x\r\nX-B3-TraceId: 463ac35c9f6413ad48485a3953bb6124\r\n"
                      "X-B3-SpanId: a2fb4a1d1a96d312\r\nX-B3-Sampled: 1\r\n\r\n");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, 404);
  // This header carries a sampling decision and no ids, so the server has to begin a trace of its
  // own, without a parent.
  ASSERT_TRUE(Fetch(s.port, "GET /nothing-either HTTP/1.1\r\nHost: x\r\nb3: 1\r\n\r\n"));

  // Spans reach the collector apart from the response, so the test waits for them. The default ""
  // lets the predicate pass over a span that has no name.
  json in_trace = collector_.WaitForSpan([](const json& j) { return j.value("name", "") == "/nothing"; });
  ASSERT_FALSE(in_trace.is_null()) << s.process->Stderr();
  EXPECT_EQ(in_trace["kind"], "SERVER");
  EXPECT_EQ(in_trace["traceId"], "463ac35c9f6413ad48485a3953bb6124");
  EXPECT_EQ(in_trace["parentId"], "a2fb4a1d1a96d312");
  EXPECT_EQ(in_trace["tags"]["http.method"], "GET");
  EXPECT_EQ(in_trace["tags"]["http.status_code"], "404");
  EXPECT_EQ(in_trace["localEndpoint"]["serviceName"], "sso-server");  // the program's base name
  EXPECT_EQ(in_trace["localEndpoint"]["port"], s.port);

  json fresh = collector_.WaitForSpan([](const json& j) { return j.value("name", "") == "/nothing-either"; });
  ASSERT_FALSE(fresh.is_null());
  EXPECT_NE(fresh["traceId"], in_trace["traceId"]);
  EXPECT_FALSE(fresh.contains("parentId"));

  int exchanges = 0;
  // Each comparison adds 0 or 1. The path must equal "/exchange" exactly, so a span that kept its
  // query string would not be counted.
  for (const json& j : collector_.Spans()) exchanges += j["tags"]["http.path"] == "/exchange";
  EXPECT_EQ(exchanges, 2);
  // The raw bodies are searched, not chosen fields, so a form or query value is found wherever in
  // a report it appears.
  for (const std::string& body : collector_.Bodies()) {
    EXPECT_THAT(body, Not(HasSubstr("SECRET")));
    EXPECT_THAT(body, Not(HasSubstr("/health")));  // operational routes are not traced
  }
  s.process->Stop();
}

TEST_F(Tracing, ResponsesAreTheSameOnOffAndWithTheCollectorDown) {
  auto closed = PickFreePort();  // nothing listens there
  ASSERT_TRUE(closed);
  // The config path names a file this test does not write: with tracing off, the server must start
  // without it.
  Running off = Start({{"TRACING_ENABLE", "0"}, {"TRACING_CONFIG", dir_.Path("absent.conf")}});
  Running on = Start(TracedEnv(collector_.URL()));
  Running down = Start(TracedEnv("http://127.0.0.1:" + std::to_string(*closed) + "/api/v2/spans"));
  ASSERT_TRUE(off.process && on.process && down.process);
  EXPECT_THAT(off.process->Stderr(), Not(HasSubstr("tracing")));

  const std::vector<std::string> requests = {
      kExchangeGet,
      kExchangePost,
      "GET /nothing HTTP/1.1\r\nHost: x\r\nX-B3-TraceId: 463ac35c9f6413ad\r\nX-B3-SpanId: a2fb4a1d1a96d312\r\n\r\n",
      "GET /static/css/signin.css HTTP/1.1\r\nHost: x\r\n\r\n",
      "HEAD /static/js/logout.js HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  // The servers may answer in different seconds, so Date is dropped from a copy of the headers and
  // the others must match.
  auto without_date = [](const testsupport::RawResponse& r) {
    auto h = r.headers;
    std::erase_if(h, [](const auto& kv) { return kv.first == "Date"; });
    return h;
  };
  for (const std::string& req : requests) {
    SCOPED_TRACE(req.substr(0, req.find('\r')));
    // A response to HEAD has no body even when its headers announce a length, so Read is told
    // which kind it is reading.
    bool head = req.starts_with("HEAD");
    testsupport::RawConn c_off("127.0.0.1:" + std::to_string(off.port));
    testsupport::RawConn c_on("127.0.0.1:" + std::to_string(on.port));
    testsupport::RawConn c_down("127.0.0.1:" + std::to_string(down.port));
    ASSERT_TRUE(c_off.Send(req) && c_on.Send(req) && c_down.Send(req));
    auto r_off = c_off.Read(head), r_on = c_on.Read(head), r_down = c_down.Read(head);
    ASSERT_TRUE(r_off && r_on && r_down);
    // The server without tracing is the baseline for both others.
    for (const auto* r : {&*r_on, &*r_down}) {
      EXPECT_EQ(r->status, r_off->status);
      EXPECT_EQ(without_date(*r), without_date(*r_off));
      EXPECT_EQ(r->body, r_off->body);
    }
  }
  // The collector that is down is only ever a log line.
  EXPECT_TRUE(down.process->WaitForStderr("tracing: cannot report spans: "));
  EXPECT_TRUE(on.process->Stop().Exited(0));
  EXPECT_TRUE(down.process->Stop().Exited(0));
  EXPECT_TRUE(off.process->Stop().Exited(0));
}

}  // namespace
}  // namespace sso::integration
