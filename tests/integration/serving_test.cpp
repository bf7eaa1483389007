// The serving frame of the built server: operational endpoints, request
// metrics, readiness notification and shutdown on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/net.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

int Dial(uint16_t port) { return testsupport::DialTCP(port); }
using testsupport::SendAll;

// Everything the peer sends until it closes, or nullopt on a timeout.
std::optional<std::string> ReadToEnd(int fd, std::chrono::seconds timeout = kDefaultTimeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection ("Connection: close").
std::optional<Response> Fetch(uint16_t port, std::string_view method, std::string_view target) {
  int fd = Dial(port);
  if (fd < 0) return std::nullopt;
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: login.example.com\r\nConnection: close\r\n";
  req += method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n";
  std::optional<std::string> raw;
  if (SendAll(fd, req)) raw = ReadToEnd(fd);
  close(fd);
  if (!raw) return std::nullopt;
  auto end = raw->find("\r\n\r\n");
  if (end == std::string::npos || raw->size() < 12) return std::nullopt;
  Response r;
  r.status = std::stoi(raw->substr(9, 3));
  r.head = raw->substr(0, end);
  r.body = raw->substr(end + 4);
  return r;
}

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    WriteMinimalServerConfig(dir_);
    auto port = PickFreePort();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  // Starts the server; with `wait_healthy`, returns once "/health" answers.
  void Start(std::map<std::string, std::string> env = {}, bool wait_healthy = true) {
    ProcessOptions options;
    options.args = {"-addr",        "127.0.0.1:" + std::to_string(port_),
                    "-config",      dir_.Path("server.yml"),
                    "-auth-socket", dir_.Path("auth.sock")};
    options.env = std::move(env);
    auto p = Process::Start(SSO_SERVER_PATH, options);
    ASSERT_TRUE(p) << p.error().message();
    server_ = std::move(*p);
    if (!wait_healthy) return;
    ASSERT_TRUE(server_->WaitUntil([&] {
      auto r = Fetch(port_, "GET", "/health");
      return r && r->status == 200;
    })) << "server did not become healthy: "
        << server_->Stderr();
  }

  std::string Metrics() {
    auto r = Fetch(port_, "GET", "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(Serving, OperationalEndpointsAndApplication) {
  Start();
  auto health = Fetch(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");

  for (const char* target : {"/health/x", "/nothing", "/static/nothing"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(port_, "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }

  auto vars = Fetch(port_, "GET", "/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  auto json = nlohmann::json::parse(vars->body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << vars->body;
  EXPECT_TRUE(json["cmdline"].is_array());
  EXPECT_GE(json["threads"].get<int>(), 1);
  EXPECT_GE(json["server"]["event_loops"].get<int>(), 1);
  EXPECT_GE(json["server"]["connections"].get<int>(), 1);

  // Symbol lookup is listed and answers; the heap profile needs tcmalloc
  // with sampling switched on (TCMALLOC_SAMPLE_PARAMETER), so it is neither.
  auto index = Fetch(port_, "GET", "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_THAT(index->body, HasSubstr("href=\"symbol\""));
  EXPECT_THAT(index->body, ::testing::Not(HasSubstr("href=\"heap\"")));
  auto symbol = Fetch(port_, "GET", "/debug/pprof/symbol");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->body, "num_symbols: 1\n");
  auto heap = Fetch(port_, "GET", "/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 404);

  // The operational endpoints refuse a body before it is read; the
  // application's paths take one.
  // pprof posts the addresses it wants names for.
  for (auto [target, status] : {std::pair{"/health", 413},
                                {"/metrics", 413},
                                {"/debug/vars", 413},
                                {"/debug/pprof/profile", 413},
                                {"/debug/pprof/symbol", 200},
                                {"/no-such-page", 404}}) {
    SCOPED_TRACE(target);
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    std::string req = std::string("POST ") + target +
                      " HTTP/1.1\r\nHost: login.example.com\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
    std::optional<std::string> raw;
    if (SendAll(fd, req)) raw = ReadToEnd(fd);
    close(fd);
    ASSERT_TRUE(raw && raw->size() >= 12);
    EXPECT_EQ(std::stoi(raw->substr(9, 3)), status) << *raw;
  }
}

TEST_F(Serving, MetricsCountApplicationRequestsOnly) {
  Start();
  std::string before = Metrics();
  EXPECT_THAT(before, HasSubstr("# TYPE http_requests_inflight gauge\nhttp_requests_inflight 0\n"));
  EXPECT_THAT(before, HasSubstr("\nls_throttled_requests 0\n"));
  EXPECT_THAT(before, HasSubstr("\nls_allowed_requests 0\n"));
  EXPECT_THAT(before, HasSubstr("# TYPE process_resident_memory_bytes gauge\n"));
  // Only operational endpoints so far: nothing counted.
  EXPECT_THAT(before, Not(HasSubstr("http_requests_total{")));

  ASSERT_TRUE(Fetch(port_, "GET", "/health/x"));
  ASSERT_TRUE(Fetch(port_, "GET", "/nothing"));
  ASSERT_TRUE(Fetch(port_, "POST", "/nothing"));
  ASSERT_TRUE(Fetch(port_, "GET", "/health"));
  ASSERT_TRUE(Fetch(port_, "GET", "/debug/vars"));
  Metrics();
  std::string after = Metrics();
  EXPECT_THAT(after, HasSubstr("# HELP http_requests_total Total number of requests.\n"
                               "# TYPE http_requests_total counter\n"
                               "http_requests_total{code=\"404\",handler=\"all\",method=\"get\"} 2\n"
                               "http_requests_total{code=\"404\",handler=\"all\",method=\"post\"} 1\n#"));
  EXPECT_THAT(after, Not(HasSubstr("code=\"200\"")));
}

// Clients whose unfinished requests together pass a small input budget:
// the one holding the most is answered 431 (still in its header) or 413 (in
// its body) and closed, logged and counted, while an honest request and the
// smaller client are served.
TEST_F(Serving, InputBudgetRefusesTheLargestUnfinishedRequest) {
  std::ofstream(dir_.Path("server.yml"), std::ios::app) << "http_server:\n  max_unfinished_input_bytes: 102400\n";
  Start();
  auto held_input = [&] {
    auto vars = Fetch(port_, "GET", "/debug/vars");
    if (!vars || vars->status != 200) return int64_t{-1};
    auto json = nlohmann::json::parse(vars->body, nullptr, false);
    if (json.is_discarded()) return int64_t{-1};
    return json["server"]["unfinished_input_bytes"].get<int64_t>();
  };
  // Each alone fits the budget with what its buffers hold beside it.
  struct Case {
    std::string name;
    std::string big;
    int status;
  };
  const std::vector<Case> cases = {
      {"in the header", "GET /big HTTP/1.1\r\nHost: login.example.com\r\nX-Pad: " + std::string(70000, 'a'), 431},
      {"in the body",
       "POST /no-such-page HTTP/1.1\r\nHost: login.example.com\r\nContent-Length: 200000\r\n\r\n" +
           std::string(50000, 'b'),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int big = Dial(port_);
    ASSERT_GE(big, 0);
    ASSERT_TRUE(SendAll(big, c.big));
    ASSERT_TRUE(server_->WaitUntil([&] { return held_input() >= 60000; }));
    int small = Dial(port_);
    ASSERT_GE(small, 0);
    ASSERT_TRUE(SendAll(small, "GET /health HTTP/1.1\r\nHost: login.example.com\r\nX-Pad: " + std::string(40000, 'a')));

    // The big one's answer, then the end of its connection.
    auto refused = ReadToEnd(big);
    close(big);
    ASSERT_TRUE(refused && refused->size() >= 12);
    EXPECT_EQ(std::stoi(refused->substr(9, 3)), c.status) << *refused;

    auto honest = Fetch(port_, "GET", "/health");
    ASSERT_TRUE(honest);
    EXPECT_EQ(honest->status, 200);
    ASSERT_TRUE(SendAll(small, "\r\nConnection: close\r\n\r\n"));
    auto served = ReadToEnd(small);
    close(small);
    ASSERT_TRUE(served && served->size() >= 12);
    EXPECT_EQ(std::stoi(served->substr(9, 3)), 200) << served->substr(0, 200);
  }
  EXPECT_THAT(Metrics(), HasSubstr("\nhttp_input_budget_refusals_total 2\n"));
  EXPECT_THAT(server_->Stderr(), HasSubstr("http: input budget of 102400 bytes exceeded"));
}

TEST_F(Serving, SigtermWhenIdle) {
  Start();
  ASSERT_TRUE(server_->Signal(SIGTERM));
  auto status = server_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(0)) << status->String() << server_->Stderr();
  EXPECT_THAT(server_->StderrLines(), Contains("exiting"));
}

// Requests still running when the grace period ends are cut off: one reads
// a CPU profile for longer than the grace period, one has sent only part of
// its header. A second SIGTERM during the drain changes nothing.
TEST_F(Serving, SigtermDrainsThenClosesRunningRequests) {
  Start();
  int profile = Dial(port_);
  ASSERT_GE(profile, 0);
  ASSERT_TRUE(SendAll(profile, "GET /debug/pprof/profile?seconds=25 HTTP/1.1\r\nHost: x\r\n\r\n"));
  int partial = Dial(port_);
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(SendAll(partial, "GET /health HTTP/1.1\r\nHost: x\r\n"));
  // Both have reached the server once a later request is answered.
  ASSERT_TRUE(Fetch(port_, "GET", "/health"));

  ASSERT_TRUE(server_->Signal(SIGTERM));
  ASSERT_TRUE(server_->WaitForStderr("exiting"));
  ASSERT_TRUE(server_->Signal(SIGTERM));
  auto status = server_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(0)) << status->String() << server_->Stderr();
  EXPECT_THAT(server_->StderrLines(), Contains("exiting"));

  // Both connections were closed without a complete answer.
  for (int fd : {profile, partial}) {
    auto rest = ReadToEnd(fd, std::chrono::seconds(5));
    ASSERT_TRUE(rest) << "connection still open";
    EXPECT_THAT(*rest, Not(HasSubstr("200 OK")));
    close(fd);
  }
}

// From SIGTERM on, "/health" answers 503 on new connections, so that a
// balancer's check takes the replica out, while requests are still served,
// on new and kept-alive connections alike, each reply closing its
// connection. After the notice the process exits 0.
TEST_F(Serving, SigtermFailsHealthWhileServing) {
  Start();
  int kept = Dial(port_);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(SendAll(kept, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(testsupport::ReadUntil(kept, "OK"), HasSubstr("200 OK"));

  ASSERT_TRUE(server_->Signal(SIGTERM));
  ASSERT_TRUE(server_->WaitForStderr("exiting"));
  // A connection was open at the signal: the listener stays open for the notice.
  for (auto [target, status, body] :
       {std::tuple{"/health", 503, "draining"}, {"/nothing", 404, "404 page not found\n"}}) {
    SCOPED_TRACE(target);
    auto r = Fetch(port_, "GET", target);
    ASSERT_TRUE(r) << "refused during the notice";
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
  }
  ASSERT_TRUE(SendAll(kept, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto rest = ReadToEnd(kept);
  close(kept);
  ASSERT_TRUE(rest) << "kept-alive connection not closed after its reply";
  EXPECT_THAT(*rest, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(*rest, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(*rest, HasSubstr("\r\n\r\n404 page not found\n"));

  auto status = server_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(0)) << status->String() << server_->Stderr();
}

// A request still running when SIGTERM comes, that finishes within the
// grace period, is answered whole; an idle kept-alive connection is closed
// with nothing sent once the notice ends (here after its two seconds). The
// request is a login held at the auth server (this test) until the drain
// has begun.
TEST_F(Serving, SigtermAnswersRequestsThatFinishDuringTheDrain) {
  int auth = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(auth, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir_.Path("auth.sock");
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(bind(auth, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(auth, 8), 0);
  Start();

  Browser browser(port_, "login.example.com");
  auto page = browser.Do("GET", "/login?r=%2F");
  ASSERT_TRUE(page && page->status == 200) << server_->Stderr();
  int idle = Dial(port_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendAll(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(testsupport::ReadUntil(idle, "OK"), HasSubstr("200 OK"));

  auto login = std::async(std::launch::async, [&] {
    return browser.Do("POST", "/login",
                      "username=alice&password=secret&csrf_token=" + FormEscape(CSRFToken(page->body)));
  });
  // The login is inside its handler once the server dials the auth server.
  pollfd p{auth, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDefaultTimeout).count())), 1);
  int held = accept4(auth, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);

  ASSERT_TRUE(server_->Signal(SIGTERM));
  ASSERT_TRUE(server_->WaitForStderr("exiting"));
  auto idle_rest = ReadToEnd(idle);
  close(idle);
  ASSERT_TRUE(idle_rest) << "idle connection still open";
  EXPECT_EQ(*idle_rest, "");

  // The auth server goes away: the login ends with its error page.
  close(held);
  close(auth);
  auto answered = login.get();
  ASSERT_TRUE(answered) << "login not answered";
  EXPECT_EQ(answered->body.size(), std::stoul(answered->Header("content-length"))) << answered->body;
  auto status = server_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(0)) << status->String() << server_->Stderr();
}

TEST_F(Serving, ReadinessNotificationAfterBind) {
  std::string path = dir_.Path("notify.sock");
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  Start({{"NOTIFY_SOCKET", path}}, /*wait_healthy=*/false);
  pollfd p{sock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDefaultTimeout).count())), 1) << server_->Stderr();
  char buf[256];
  ssize_t n = recv(sock, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
  close(sock);

  // The listener was bound before the notification went out.
  int fd = Dial(port_);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  ASSERT_TRUE(server_->Signal(SIGTERM));
  auto status = server_->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(0));
}

// A client that goes away cancels its request's context: a CPU profile of
// the longest duration (60 s, twice this test's bound) ends early, so the
// process-wide profiler becomes free again for a second request.
TEST_F(Serving, ClosedClientCancelsRequest) {
  Start();
  constexpr std::string_view kLong = "GET /debug/pprof/profile?seconds=60 HTTP/1.1\r\nHost: x\r\n\r\n";
  // Wait until the long profile is running: a second one is then refused.
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  std::optional<Response> r;
  int fd = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fd < 0) {
      fd = Dial(port_);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, kLong));
    }
    r = Fetch(port_, "GET", "/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(r);
    if (r->status == 500) break;
    // The short profile took the profiler first, so the long one was
    // refused; start it again.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      close(fd);
      fd = -1;
    }
  }
  ASSERT_EQ(r->status, 500) << server_->Stderr();
  close(fd);

  while (std::chrono::steady_clock::now() < deadline) {
    r = Fetch(port_, "GET", "/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(r);
    if (r->status == 200) break;
  }
  EXPECT_EQ(r->status, 200) << "the abandoned profile kept running";
}

TEST_F(Serving, ListenErrorIsFatal) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  Start({}, /*wait_healthy=*/false);
  auto status = server_->Wait();
  close(blocker);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(1)) << status->String();
  auto lines = server_->StderrLines();
  // The device manager warns when the host has no GeoIP database.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("Warning: GeoIP disabled: "); });
  ASSERT_EQ(lines.size(), 1u) << server_->Stderr();
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.1:" + std::to_string(port_)));
  EXPECT_THAT(lines[0], AnyOf(HasSubstr("address already in use"), HasSubstr("Address already in use")));
}

}  // namespace
}  // namespace sso::integration
