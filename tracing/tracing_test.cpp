#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/testing/sync.h"
#include "platform/testing/temp_dir.h"
#include "tracing/collector_testing.h"
#include "tracing/tracing.h"
#include "tracing/tracing_internal.h"

namespace sso::tracing {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::json;

EnvLookup EnvFrom(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(DecideTracing, Switch) {
  testsupport::TempDir dir;
  std::string valid = dir.WriteFile("valid.json", R"({"report_url": "http://zipkin:9411/api/v2/spans", "x": 1})");
  std::string broken = dir.WriteFile("broken.json", "{report_url:");
  std::string empty = dir.WriteFile("empty.json", "{}");
  std::string blank_url = dir.WriteFile("blank.json", R"({"report_url": ""})");
  std::string array = dir.WriteFile("array.json", "[1]");
  std::string number_url = dir.WriteFile("number.json", R"({"report_url": 7})");
  const std::string missing_warning = "warning: tracing configuration contains no report_url, tracing disabled";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;  // nullopt: off
    std::string log;                 // "" none; else a regex for the one line
  } cases[] = {
      {"no file", {{"TRACING_CONFIG", dir.Path("absent.json")}}, std::nullopt, ""},
      {"enable 0 with a valid file", {{"TRACING_ENABLE", "0"}, {"TRACING_CONFIG", valid}}, std::nullopt, ""},
      {"enable 0 never reads the file", {{"TRACING_ENABLE", "0"}, {"TRACING_CONFIG", broken}}, std::nullopt, ""},
      {"enable false reads the file",
       {{"TRACING_ENABLE", "false"}, {"TRACING_CONFIG", valid}},
       "http://zipkin:9411/api/v2/spans",
       ""},
      {"empty object", {{"TRACING_CONFIG", empty}}, std::nullopt, missing_warning},
      {"empty report_url", {{"TRACING_CONFIG", blank_url}}, std::nullopt, missing_warning},
      {"invalid JSON",
       {{"TRACING_CONFIG", broken}},
       std::nullopt,
       "warning: error in tracing configuration: .*parse error.*, tracing disabled"},
      {"not an object",
       {{"TRACING_CONFIG", array}},
       std::nullopt,
       "warning: error in tracing configuration: .+, tracing disabled"},
      {"report_url not a string",
       {{"TRACING_CONFIG", number_url}},
       std::nullopt,
       "warning: error in tracing configuration: .+, tracing disabled"},
      {"valid file", {{"TRACING_CONFIG", valid}}, "http://zipkin:9411/api/v2/spans", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    auto config = decideTracing(EnvFrom(c.env));
    EXPECT_EQ(config.has_value(), c.url.has_value());
    if (config && c.url) {
      EXPECT_EQ(config->ReportURL, *c.url);
    }
    if (c.log.empty()) {
      EXPECT_THAT(logs.Get(), IsEmpty());
    } else {
      auto lines = logs.Get();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], MatchesRegex(c.log));
    }
  }
}

TEST(RedactedURL, HidesOnlyThePassword) {
  EXPECT_EQ(RedactedURL("http://zipkin:9411/api/v2/spans"), "http://zipkin:9411/api/v2/spans");
  EXPECT_EQ(RedactedURL("https://user:pw@zipkin:9411/api/v2/spans"), "https://user:xxxxx@zipkin:9411/api/v2/spans");
  EXPECT_EQ(RedactedURL("https://user@zipkin/x"), "https://user@zipkin/x");
  EXPECT_EQ(RedactedURL("http://zipkin/x?next=a:b@c"), "http://zipkin/x?next=a:b@c");
  EXPECT_EQ(RedactedURL("not a url"), "not a url");
}

TEST(GetServiceName, VariableOrProgramBaseName) {
  std::map<std::string, std::string> none, empty{{"TRACING_SERVICE", ""}}, set{{"TRACING_SERVICE", "login"}};
  EXPECT_EQ(getServiceName(EnvFrom(none), "/usr/sbin/sso-server"), "sso-server");
  EXPECT_EQ(getServiceName(EnvFrom(none), "sso-server"), "sso-server");
  EXPECT_EQ(getServiceName(EnvFrom(empty), "./bin/sso-server"), "sso-server");
  EXPECT_EQ(getServiceName(EnvFrom(set), "/usr/sbin/sso-server"), "login");
}

TEST(NewEndpoint, ResolvesHostAndChecksPort) {
  auto local = newEndpoint("svc", "localhost:4141");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->service_name, "svc");
  EXPECT_EQ(local->port, 4141);
  EXPECT_FALSE(local->ipv4.empty() && local->ipv6.empty());

  auto v4 = newEndpoint("svc", "127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ipv4, "127.0.0.1");
  EXPECT_EQ(v4->ipv6, "");
  auto v6 = newEndpoint("svc", "[::1]:65535");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ipv6, "::1");
  EXPECT_EQ(v6->port, 65535);

  for (const char* bad : {"localhost", "localhost:", "localhost:65536", "localhost:http", "localhost:-1", "a:b:c",
                          ":4141", "[::1]", "no-such-host.invalid:4141"}) {
    SCOPED_TRACE(bad);
    auto r = newEndpoint("svc", bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(ParseB3, ContextsAndMalformedHeaders) {
  const std::string trace = "463ac35c9f6413ad48485a3953bb6124", span = "a2fb4a1d1a96d312";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<SpanContext> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"multi", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-Sampled", "1"}}, SpanContext{trace, span}},
      {"multi with parent, upper case",
       {{"X-B3-TraceId", "463AC35C9F6413AD"},
        {"X-B3-SpanId", "A2FB4A1D1A96D312"},
        {"X-B3-ParentSpanId", "0020000000000001"}},
       SpanContext{"463ac35c9f6413ad", "a2fb4a1d1a96d312"}},
      {"sampled false still a context",
       {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-Sampled", "false"}},
       SpanContext{trace, span}},
      {"single", {{"b3", trace + "-" + span + "-1"}}, SpanContext{trace, span}},
      {"single with parent", {{"b3", trace + "-" + span + "-d-0020000000000001"}}, SpanContext{trace, span}},
      {"single without sampling", {{"b3", trace + "-" + span}}, SpanContext{trace, span}},
      {"single sampling only", {{"b3", "1"}}, std::nullopt},
      {"trace id only", {{"X-B3-TraceId", trace}}, std::nullopt},
      {"short trace id", {{"X-B3-TraceId", "463ac35c9f6413a"}, {"X-B3-SpanId", span}}, std::nullopt},
      {"non-hex span id", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", "a2fb4a1d1a96d31z"}}, std::nullopt},
      {"zero trace id", {{"X-B3-TraceId", std::string(32, '0')}, {"X-B3-SpanId", span}}, std::nullopt},
      {"bad parent", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-ParentSpanId", "xyz"}}, std::nullopt},
      {"empty parent", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-ParentSpanId", ""}}, std::nullopt},
      {"bad sampled", {{"X-B3-TraceId", trace}, {"X-B3-SpanId", span}, {"X-B3-Sampled", "yes"}}, std::nullopt},
      {"single too many parts", {{"b3", trace + "-" + span + "-1-0020000000000001-x"}}, std::nullopt},
      {"single bad sampled", {{"b3", trace + "-" + span + "-true"}}, std::nullopt},
      {"single wins over a valid multi",
       {{"b3", "garbage"}, {"X-B3-TraceId", trace}, {"X-B3-SpanId", span}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    for (auto& [k, v] : c.headers) h.Add(k, v);
    auto got = ParseB3(h);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->trace_id, c.want->trace_id);
      EXPECT_EQ(got->span_id, c.want->span_id);
    }
  }
}

// Spans as a collector sees them, through the reporter and the JSON
// encoding.
class Captured {
 public:
  PostFunc Post() {
    return [this](const std::string& body, bool& retry) -> platform::Result<void> {
      retry = true;
      std::lock_guard lock(mu_);
      if (down_) {
        ++failures_;
        cv_.notify_all();
        return platform::Fail(platform::Error::New("connection refused"));
      }
      auto list = json::parse(body);
      batch_sizes_.push_back(list.size());
      for (auto& s : list) spans_.push_back(s);
      cv_.notify_all();
      return platform::Ok();
    };
  }
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // The first `n` spans, once they have arrived; fewer after the safety bound.
  std::vector<json> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testsupport::kSafety, [&] { return spans_.size() >= n; });
    return spans_;
  }
  int Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  bool WaitFailures(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kSafety, [&] { return failures_ >= n; });
  }
  std::vector<size_t> BatchSizes() {
    std::lock_guard lock(mu_);
    return batch_sizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
  int failures_ = 0;
  std::vector<json> spans_;
  std::vector<size_t> batch_sizes_;
};

ReporterOptions Fast() {
  ReporterOptions o;
  o.interval = std::chrono::milliseconds(10);
  return o;
}

const Endpoint kLocal{"sso-server", "192.0.2.7", "2001:db8::7", 4141};

Span Named(int i) {
  Span s;
  s.trace_id = NewTraceID();
  s.id = NewSpanID();
  s.name = "span-" + std::to_string(i);
  return s;
}

TEST(Reporter, SendsPartialBatchesAndSplitsLargeOnes) {
  Captured got;
  Reporter reporter(kLocal, got.Post(), Fast());
  reporter.Add(Named(0));
  ASSERT_EQ(got.Wait(1).size(), 1u);  // alone, it still goes out on the interval

  for (int i = 1; i <= 250; ++i) reporter.Add(Named(i));
  auto spans = got.Wait(251);
  ASSERT_EQ(spans.size(), 251u);
  for (size_t n : got.BatchSizes()) EXPECT_LE(n, 100u);
  for (int i = 0; i <= 250; ++i) EXPECT_EQ(spans[i]["name"], "span-" + std::to_string(i));  // in order
}

TEST(Reporter, HoldsAtMostTheBoundWhileDownDroppingTheOldest) {
  Captured got;
  got.SetDown(true);
  Reporter reporter(kLocal, got.Post(), Fast());
  for (int i = 0; i < 1500; ++i) {
    reporter.Add(Named(i));
    ASSERT_LE(reporter.Held(), 1000u);
  }
  EXPECT_EQ(reporter.Held(), 1000u);
  EXPECT_EQ(reporter.Dropped(), 500u);
  // A post under way during the adds may hold spans due to be dropped;
  // once a later post has failed too, they are gone.
  ASSERT_TRUE(got.WaitFailures(got.Failures() + 2));
  EXPECT_EQ(reporter.Held(), 1000u);

  got.SetDown(false);
  auto spans = got.Wait(1000);
  ASSERT_EQ(spans.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(spans[i]["name"], "span-" + std::to_string(500 + i));
  EXPECT_EQ(reporter.Dropped(), 500u);
}

TEST(Reporter, DropsABatchTheCollectorRefuses) {
  std::atomic<int> posts{0};
  testsupport::Arrivals arrivals;
  Reporter reporter(
      kLocal,
      [&](const std::string&, bool& retry) -> platform::Result<void> {
        retry = false;
        ++posts;
        arrivals.Arrive();
        return platform::Fail(platform::Error::New("the collector answered 400"));
      },
      Fast());
  reporter.Add(Named(0));
  ASSERT_TRUE(arrivals.WaitFor(1));
  // Not retried: the span is gone, nothing is held.
  for (int i = 0; i < 100 && reporter.Held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reporter.Held(), 0u);
  EXPECT_EQ(reporter.Dropped(), 1u);
}

TEST(ZipkinJSON, FieldsOfServerAndClientSpans) {
  Span server;
  server.trace_id = "463ac35c9f6413ad48485a3953bb6124";
  server.id = "a2fb4a1d1a96d312";
  server.name = server.path = "/login";
  server.method = "POST";
  server.status = 302;
  server.timestamp_us = 1'700'000'000'000'000;
  server.duration_us = 1500;
  Span client = server;
  client.server = false;
  client.id = "0000000000000002";
  client.parent_id = "a2fb4a1d1a96d312";
  client.status = 0;
  client.error = "connection refused";
  client.path = client.name = std::string("/a\xff", 3);  // bytes from outside, not UTF-8

  auto list = json::parse(ZipkinJSON({server, client}, kLocal));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json::parse(R"({
    "traceId": "463ac35c9f6413ad48485a3953bb6124", "id": "a2fb4a1d1a96d312", "kind": "SERVER",
    "name": "/login", "timestamp": 1700000000000000, "duration": 1500,
    "localEndpoint": {"serviceName": "sso-server", "ipv4": "192.0.2.7", "ipv6": "2001:db8::7", "port": 4141},
    "tags": {"http.method": "POST", "http.path": "/login", "http.status_code": "302"}})"));
  EXPECT_EQ(list[1]["kind"], "CLIENT");
  EXPECT_EQ(list[1]["parentId"], "a2fb4a1d1a96d312");
  EXPECT_EQ(list[1]["tags"]["error"], "connection refused");
  EXPECT_FALSE(list[1]["tags"].contains("http.status_code"));
  EXPECT_EQ(list[1]["tags"]["http.path"], "/a\xef\xbf\xbd");
}

TEST(ZipkinJSON, AnyPathBytesMakeValidJSON) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/plain", "/plain"},
      {"/q\"b\\s", "/q\"b\\s"},
      {std::string("/c\n\t\x01\x7f\0x", 8), std::string("/c\n\t\x01\x7f\0x", 8)},
      {"/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"/\xc0\xaf", "/\xef\xbf\xbd\xef\xbf\xbd"},                                          // overlong
      {"/\xed\xa0\x80", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                          // surrogate
      {"/\xe2\x82", "/\xef\xbf\xbd\xef\xbf\xbd"},                                          // cut short
      {"/\xf5\x80\x80\x80", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Span s;
    s.trace_id = "463ac35c9f6413ad";
    s.id = "a2fb4a1d1a96d312";
    s.name = s.path = c.path;
    s.status = 200;
    auto list = json::parse(ZipkinJSON({s}, kLocal), nullptr, false);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list[0]["tags"]["http.path"], c.want);
    EXPECT_EQ(list[0]["name"], c.want);
  }
  EXPECT_EQ(ZipkinJSON({}, kLocal), "[]");
}

// The server layer over a handler that sets headers, a status and a body,
// and makes a backend call.
class ServerLayer : public ::testing::Test {
 protected:
  ServerLayer() { setClientTracer(&tracer_); }
  ~ServerLayer() override { setClientTracer(nullptr); }

  static void App(http::ResponseWriter& w, http::Request& r) {
    ClientSpan call = ClientSpan::Start(r.context, "POST", "/api/open?user=u");
    last_headers = call.HeaderLines();
    call.Finish(200);
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Add("Set-Cookie", "a=b");
    w.WriteHeader(r.path == "/missing" ? 404 : 200);
    w.Write("body of " + r.path);
  }

  static inline std::vector<std::string> last_headers;
  Captured got_;
  Reporter reporter_{kLocal, got_.Post(), Fast()};
  Tracer tracer_{reporter_};
};

TEST_F(ServerLayer, ResponsesAreUnchanged) {
  http::Handler traced = tracer_.Wrap(App);
  for (const char* target : {"/", "/missing", "/exchange?ticket=t"}) {
    SCOPED_TRACE(target);
    http::ResponseRecorder plain_w, traced_w;
    auto plain_r = http::NewRequest("GET", target), traced_r = http::NewRequest("GET", target);
    traced_r.header.Add("X-B3-TraceId", "463ac35c9f6413ad");
    traced_r.header.Add("X-B3-SpanId", "a2fb4a1d1a96d312");
    App(plain_w, plain_r);
    traced(traced_w, traced_r);
    EXPECT_EQ(traced_w.Code(), plain_w.Code());
    EXPECT_EQ(traced_w.ResultHeader().Fields(), plain_w.ResultHeader().Fields());
    EXPECT_EQ(traced_w.Body(), plain_w.Body());
  }
}

TEST_F(ServerLayer, ContinuesTheCallersTraceOrStartsOne) {
  http::Handler traced = tracer_.Wrap(App);
  http::ResponseRecorder w1, w2;
  auto joined = http::NewRequest("GET", "/missing");
  joined.header.Add("X-B3-TraceId", "463ac35c9f6413ad48485a3953bb6124");
  joined.header.Add("X-B3-SpanId", "a2fb4a1d1a96d312");
  joined.header.Add("X-B3-Sampled", "1");
  traced(w1, joined);
  std::vector<std::string> joined_headers = last_headers;
  auto fresh = http::NewRequest("GET", "/");
  fresh.header.Add("X-B3-TraceId", "not hex");
  fresh.header.Add("X-B3-SpanId", "a2fb4a1d1a96d312");
  traced(w2, fresh);

  // Each request: its client span finishes first, then its server span.
  auto spans = got_.Wait(4);
  ASSERT_EQ(spans.size(), 4u);
  const json &client = spans[0], &server = spans[1];
  EXPECT_EQ(server["kind"], "SERVER");
  EXPECT_EQ(server["traceId"], "463ac35c9f6413ad48485a3953bb6124");
  EXPECT_EQ(server["parentId"], "a2fb4a1d1a96d312");
  EXPECT_THAT(server["id"].get<std::string>(), MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(server["tags"]["http.status_code"], "404");
  EXPECT_EQ(server["tags"]["http.method"], "GET");
  EXPECT_EQ(server["localEndpoint"]["serviceName"], "sso-server");
  EXPECT_GE(server["duration"].get<int64_t>(), 1);

  // The backend call is a child of the server span and says so on the wire.
  EXPECT_EQ(client["kind"], "CLIENT");
  EXPECT_EQ(client["traceId"], server["traceId"]);
  EXPECT_EQ(client["parentId"], server["id"]);
  EXPECT_EQ(client["tags"]["http.path"], "/api/open");
  EXPECT_EQ(client["tags"]["http.status_code"], "200");
  std::string cid = client["id"], sid = server["id"];
  EXPECT_THAT(joined_headers, ElementsAre("X-B3-TraceId: 463ac35c9f6413ad48485a3953bb6124", "X-B3-SpanId: " + cid,
                                          "X-B3-ParentSpanId: " + sid, "X-B3-Sampled: 1"));

  // A malformed context starts a new trace.
  const json& second = spans[3];
  EXPECT_THAT(second["traceId"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(second["traceId"], server["traceId"]);
  EXPECT_FALSE(second.contains("parentId"));
  EXPECT_EQ(spans[2]["parentId"], second["id"]);
}

TEST_F(ServerLayer, NoQueryOrFormValueIsRecorded) {
  http::Handler traced = tracer_.Wrap([](http::ResponseWriter& w, http::Request& r) {
    (void)r.FormValue("ticket");
    w.Write("ok");
  });
  http::ResponseRecorder w1, w2;
  auto get = http::NewRequest("GET", "/exchange?ticket=SECRET-Q&service=app");
  traced(w1, get);
  auto post = http::NewRequest("POST", "/exchange", "ticket=SECRET-F&service=app");
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  traced(w2, post);
  auto spans = got_.Wait(2);
  ASSERT_EQ(spans.size(), 2u);
  for (const json& s : spans) {
    EXPECT_EQ(s["tags"]["http.path"], "/exchange");
    EXPECT_EQ(s["name"], "/exchange");
    EXPECT_THAT(s.dump(), Not(HasSubstr("SECRET")));
  }
}

TEST(ClientSpan, InertWhileTracingIsOff) {
  setClientTracer(nullptr);
  ClientSpan span = ClientSpan::Start(platform::Context::Background(), "POST", "/x");
  EXPECT_FALSE(span.Recording());
  EXPECT_THAT(span.HeaderLines(), IsEmpty());
  span.Finish(200);
}

TEST(ClientSpan, WithoutAServerSpanStartsATraceAndAnUnfinishedOneIsReported) {
  Captured got;
  Reporter reporter(kLocal, got.Post(), Fast());
  Tracer tracer(reporter);
  setClientTracer(&tracer);
  {
    ClientSpan span = ClientSpan::Start(platform::Context::Background(), "POST", "/api/close");
    ASSERT_TRUE(span.Recording());
    auto lines = span.HeaderLines();
    ASSERT_EQ(lines.size(), 3u);  // no parent
    EXPECT_THAT(lines[0], MatchesRegex("X-B3-TraceId: [0-9a-f]{32}"));
  }
  setClientTracer(nullptr);
  auto spans = got.Wait(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_FALSE(spans[0].contains("parentId"));
  EXPECT_EQ(spans[0]["tags"]["error"], "no response");
}

TEST(CurlPost, StatusesAndTimeouts) {
  testing::FakeCollector collector;
  ASSERT_TRUE(collector.ok());
  struct Case {
    int status;
    bool ok, retry;
  } cases[] = {{202, true, true}, {200, true, true}, {400, false, false}, {503, false, true}, {429, false, true}};
  PostFunc post = CurlPost(collector.URL(), std::chrono::seconds(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    collector.SetStatus(c.status);
    bool retry = false;
    auto r = post("[]", retry);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(retry, c.retry);
    }
  }
  EXPECT_EQ(collector.Bodies().size(), std::size(cases));
  EXPECT_EQ(collector.Bodies()[0], "[]");

  // A collector that never answers: the post gives up by itself.
  int fd = -1;
  {
    // A listening socket that accepts nothing.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    PostFunc silent = CurlPost("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v2/spans",
                               std::chrono::milliseconds(200));
    bool retry = false;
    auto r = silent("[]", retry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(retry);
    EXPECT_THAT(r.error().message(), HasSubstr("posting spans"));
  }
  ::close(fd);
}

}  // namespace
}  // namespace sso::tracing
