#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/testing/net.h"
#include "platform/testing/sync.h"

#include "platform/http/recorder.h"
#include "platform/http/server_internal.h"

namespace sso::platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using testsupport::Arrivals;
using testsupport::Gate;
using testsupport::kSafety;

using testsupport::RawResponse;
// A blocking client on one connection, plain or TLS.
using Conn = testsupport::RawConn;

// A server on a loopback port, served on its own thread.
class TestServer {
 public:
  // Handlers usually capture locals of the test by reference, so those locals must be declared
  // before the TestServer: it is then destroyed first, while they still exist.
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(handler), WithOneLoopThread(std::move(options)))) {
    // Port 0 lets the system choose a free port. Listening before the serving thread starts means
    // that Addr() is known as soon as the constructor returns.
    auto listened = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listened.has_value()) << listened.error().message();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~TestServer() {
    (void)server_->Close();
    // Close makes Serve return, which ends the thread. The future is no longer valid once
    // ServeResult has taken its value, and waiting on an invalid future is undefined, hence the
    // check.
    if (serving_.valid()) serving_.wait();
  }

  Server& server() { return *server_; }
  std::string Addr() const { return server_->Addr(); }
  // The result of Serve, once it returns.
  // The error Serve failed with, once it returns.
  platform::Error ServeResult() {
    // A timeout is turned into an ordinary error that differs from ErrServerClosed, so the
    // caller's comparison fails with a readable message. The result can be taken only once, as
    // get() empties the future.
    if (serving_.wait_for(kSafety) != std::future_status::ready) return platform::Error::New("Serve still running");
    return ErrorOf(serving_.get());
  }
  bool ServeReturned() { return serving_.wait_for(0s) == std::future_status::ready; }

 private:
  // Unless a test asks otherwise: then any handler the tests run has the
  // server start a thread for it, and that path is what they exercise.
  static ServerOptions WithOneLoopThread(ServerOptions options) {
    if (options.event_loops == 0) options.event_loops = 1;
    return options;
  }

  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

// `extra` holds complete header lines, each with its own CRLF, as in "Connection: close\r\n". The
// blank line that ends the header is added here, so a caller must not add it.
std::string Get(std::string_view path, std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

void Echo(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  // The space before the body is written even when the body is empty, which is why expected
  // replies look like "GET /one " with a trailing space.
  w.Write(r.method + " " + r.path + " " + r.body);
}

TEST(ServerTest, FillsTheRequest) {
  std::mutex mu;
  std::optional<Request> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen = r;
    w.Write("ok");
  });
  Conn c(ts.Addr());
  ASSERT_TRUE(
      c.Send("POST /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example.org:8080\r\nX-Multi: one\r\n"
             "x-multi: two\r\nContent-Length: 5\r\n\r\nhello"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->Header("Content-Length"), "2");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(res->Header("Date"), MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ [0-9:]+ GMT"));

  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(seen->path, "/a b/c");
  EXPECT_EQ(seen->raw_path, "/a%20b/c");
  EXPECT_EQ(seen->raw_query, "x=1&y=%2F");
  EXPECT_EQ(seen->QueryValue("y"), "/");
  EXPECT_EQ(seen->host, "example.org:8080");
  EXPECT_FALSE(seen->header.Has("Host"));
  EXPECT_EQ(seen->proto, "HTTP/1.1");
  EXPECT_EQ(seen->scheme, "http");
  EXPECT_FALSE(seen->tls);
  EXPECT_EQ(seen->header.Values("X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen->body, "hello");
  EXPECT_THAT(seen->remote_addr, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
}

TEST(ServerTest, AbsoluteTargetSetsHost) {
  std::promise<std::pair<std::string, std::string>> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    seen.set_value({r.host, r.path});
    w.WriteHeader(204);
  });
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send("GET http://other.example/p?q=1 HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(seen.get_future().get(), (std::pair<std::string, std::string>{"other.example", "/p"}));
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      peers.push_back(r.remote_addr);
    }
    Echo(w, r);
  });
  Conn c(ts.Addr());
  for (std::string path : {"/one", "/two"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.Send(Get(path)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET " + path + " ");
    EXPECT_NE(res->Header("Connection"), "close");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(peers.size(), 2u);
  // `remote_addr` includes the client's port, so equal values show that both requests came over
  // the same connection.
  EXPECT_EQ(peers[0], peers[1]);
}

// Connections kept alive on one busy loop read their next request ahead,
// between the others' turns; each still gets its own answers, in order,
// whether its next request was already there or had to be waited for.
TEST(ServerTest, KeptAliveConnectionsSharingABusyLoopAreEachAnsweredInOrder) {
  TestServer ts(Echo);
  constexpr int kClients = 4, kRequests = 200;
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      Conn c(ts.Addr());
      for (int n = 0; n < kRequests; ++n) {
        const std::string path = "/c" + std::to_string(i) + "/" + std::to_string(n);
        if (!c.Send(Get(path))) return path + ": send failed";
        auto res = c.Read();
        if (!res) return path + ": no answer";
        if (res->body != "GET " + path + " ") return path + ": answered " + res->body;
      }
      return "";
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "");
}

// Both clients must get a complete 200 before the close. The HTTP/1.0 request carries no Host and
// is still accepted, whereas the same omission in HTTP/1.1 is refused with 400 in the bad request
// cases below.
TEST(ServerTest, ConnectionEndsWhenTheClientAsks) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"close header", Get("/", "Connection: close\r\n")},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n"},
  };
  TestServer ts(Echo);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(ts.Addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(ServerTest, HTTP10KeepAliveIsHonouredWhenAsked) {
  TestServer ts(Echo);
  Conn c(ts.Addr());
  for (std::string path : {"/one", "/two"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET " + path + " ");
    // An HTTP/1.0 client assumes that the connection closes unless the reply says otherwise, so
    // the server has to state keep-alive explicitly here.
    EXPECT_EQ(res->Header("Connection"), "keep-alive");
  }
  // A handler's own "Connection: close" still ends it.
  TestServer closing([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  });
  Conn d(closing.Addr());
  ASSERT_TRUE(d.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto res = d.Read();
  ASSERT_TRUE(res);
  // The handler's choice outranks the client's: the request asked for keep-alive, yet the reply
  // must not promise it.
  EXPECT_NE(res->Header("Connection"), "keep-alive");
  EXPECT_TRUE(d.WaitClosed());
}

// Waits until the server holds `n` connections.
bool WaitForConnections(Server& server, size_t n) {
  // Stats offers nothing to wait on, so it is sampled every 10 ms. A count that passes through `n`
  // between two samples is missed, so use this only for a state that lasts.
  for (auto give_up = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < give_up;) {
    if (server.Stats().connections == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ServerTest, ClosingConnectionIsReleasedWhenTheClientStaysSilent) {
  TestServer ts(Echo);
  // The client reads its reply and the server's half-close, but neither
  // closes nor sends: the server gives up waiting after its linger time.
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/", "Connection: close\r\n")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
  // `c` is still open on the client's side at this point, so the count can reach 0 only by the
  // server giving up on the peer.
  EXPECT_TRUE(WaitForConnections(ts.server(), 0));
}

// After a response that ends the connection, a client that keeps sending is
// cut off once the server has dropped a bounded amount of its input, not fed
// for the whole linger time: 64 MiB cannot all fit in the sockets' buffers.
TEST(ServerTest, ClosingConnectionStopsDrainingAClientThatKeepsSending) {
  TestServer ts(Echo);
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/", "Connection: close\r\n")));
  ASSERT_TRUE(c.Read());
  const std::string junk(64 << 10, 'j');
  size_t sent = 0;
  while (sent < (size_t{64} << 20) && c.Send(junk)) sent += junk.size();
  EXPECT_LT(sent, size_t{64} << 20);
  EXPECT_TRUE(WaitForConnections(ts.server(), 0));
}

// A client that pipelines small requests as fast as it can while it reads
// the replies: the server reads only when the request it parses needs
// more, so its input buffer stays at one read's size.
TEST(ServerTest, PipelinedRequestsAreNotReadAhead) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("x"); });
  Conn c(ts.Addr());
  const std::string request = Get("/p");
  std::string batch;
  while (batch.size() < (64 << 10)) batch += request;
  constexpr int kReplies = 5'000;

  // Replies must be drained while requests are being sent. With nobody reading, the socket buffers
  // would fill with replies, the server would stop reading, and Send would block.
  std::atomic<int> replies = 0;
  std::thread reader([&] {
    while (c.Read()) ++replies;
  });
  while (replies < kReplies && c.Send(batch)) {
  }
  // Shutting the socket down makes the reader's pending Read fail, which ends its loop; without
  // that, join could wait for good.
  c.ShutdownBoth();
  reader.join();
  EXPECT_GE(replies, kReplies);
  // One batch is at least 64 KiB, four times this bound, so a server that read ahead into its own
  // buffer would exceed it.
  EXPECT_LE(internal::LargestInputBuffer(ts.server()), size_t{16} << 10);
}

// Waits until the server's unfinished requests hold at least `n` bytes.
bool WaitForHeldInput(Server& server, size_t n) {
  for (auto give_up = std::chrono::steady_clock::now() + kSafety; std::chrono::steady_clock::now() < give_up;) {
    if (server.Stats().unfinished_input_bytes >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string PaddedHeader(std::string_view path, size_t pad) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(pad, 'a');
}

// Two clients whose unfinished requests together pass the budget: the one
// holding more is answered (431 in its header, 413 in its body), logged and
// closed; the other, and an honest request meanwhile, are served.
TEST(ServerTest, InputBudgetRefusesTheLargestHolder) {
  struct Case {
    std::string name;
    std::string big;
    int status;
  };
  const std::vector<Case> cases = {
      {"in the header", PaddedHeader("/big", 70000), 431},
      {"in the body", "POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(60000, 'b'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> lines;
    platform::ScopedLogCapture capture([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    std::atomic<int> refusals = 0;
    ServerOptions options;
    options.max_unfinished_input_bytes = 100 << 10;
    options.on_input_budget_refusal = [&] { ++refusals; };
    TestServer ts(Echo, options);

    Conn big(ts.Addr());
    ASSERT_TRUE(big.Send(c.big));
    ASSERT_TRUE(WaitForHeldInput(ts.server(), 60000));
    Conn small(ts.Addr());
    ASSERT_TRUE(small.Send(PaddedHeader("/small", 40000)));
    auto res = big.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(big.WaitClosed());

    Conn honest(ts.Addr());
    ASSERT_TRUE(honest.Send(Get("/honest")));
    res = honest.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /honest ");
    ASSERT_TRUE(small.Send("\r\n\r\n"));
    res = small.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /small ");

    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(ts.server().Stats().input_budget_refusals, 1u);
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex("http: input budget of 102400 bytes exceeded \\([0-9]+ held\\): refusing the "
                                       "request from 127\\.0\\.0\\.1:[0-9]+, which holds [0-9]+ bytes"));
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // The first answer takes longest, so reordering would show.
    if (r.path == "/1") std::this_thread::sleep_for(50ms);
    Echo(w, r);
  });
  Conn c(ts.Addr());
  // The requests go out in one Send. The middle one has a body, so the server must stop after
  // exactly the three bytes "abc" for "/3" to be parsed correctly.
  ASSERT_TRUE(c.Send(Get("/1") + "POST /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/3")));
  for (std::string want : {"GET /1 ", "POST /2 abc", "GET /3 "}) {
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
  }
}

// Each pipelined request is served in a turn of the loop of its own: a
// long run of them is answered in order, without nesting one handler's
// call inside the previous one's.
TEST(ServerTest, LongPipelinedRunIsAnsweredInOrder) {
  TestServer ts(Echo);
  Conn c(ts.Addr());
  constexpr int kRequests = 3'000;
  std::vector<std::string> want;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    std::string path = i % 7 == 6 ? "/n" + std::to_string(i) : "/h";
    batch += Get(path);
    want.push_back("GET " + path + " ");
  }
  std::vector<std::string> got;
  std::thread reader([&] {
    while (got.size() < want.size()) {
      auto res = c.Read();
      if (!res) break;
      got.push_back(res->body);
    }
  });
  EXPECT_TRUE(c.Send(batch));
  reader.join();
  EXPECT_EQ(got, want);
  // And one at a time, with the connection idle in between.
  for (std::string path : {"/h", "/n", "/h"}) {
    ASSERT_TRUE(c.Send(Get(path)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET " + path + " ");
  }
}

// A connection pipelining without pause gets one request a turn of the
// loop, like every other: a request that arrives on another connection
// while a long run is being served is answered before the run ends. (The
// other request is sent by the run's own tenth handler, so it is there
// before the rest of the run is served.)
TEST(ServerTest, APipeliningClientDoesNotStarveOthers) {
  constexpr int kRun = 2'000;
  std::atomic<int> served{0};
  std::atomic<int> served_when_other_answered{-1};
  std::unique_ptr<Conn> other;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/other") {
      served_when_other_answered = served.load();
      return w.Write("other");
    }
    if (++served == 10) (void)other->Send(Get("/other"));
    w.Write("run");
  });
  other = std::make_unique<Conn>(ts.Addr());
  Conn runner(ts.Addr());
  std::string batch;
  for (int i = 0; i < kRun; ++i) batch += Get("/run");
  std::thread reader([&] {
    for (int i = 0; i < kRun; ++i) {
      if (!runner.Read()) break;
    }
  });
  ASSERT_TRUE(runner.Send(batch));
  auto res = other->Read();
  reader.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "other");
  EXPECT_GE(served_when_other_answered.load(), 10);
  EXPECT_LT(served_when_other_answered.load(), kRun / 2);
}

TEST(ServerTest, PostWithBodyAndExpectContinue) {
  TestServer ts(Echo);
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /form hello world");

  // The body follows only after the interim response.
  ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("data"));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "PUT /x data");

  // Chunked request bodies arrive whole.
  ASSERT_TRUE(
      c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /c abcde");

  // Whatever the pieces the end of a chunked body arrives in. The pause
  // between bytes only makes separate reads likely; nothing waits on time.
  const int one = 1;
  ASSERT_EQ(setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
  const auto send_slowly = [&c](std::string_view bytes) {
    for (char b : bytes) {
      if (!c.Send(std::string(1, b))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nfg"));
  ASSERT_TRUE(send_slowly("\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /c fg");
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(send_slowly("0\r\n\r\n"));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /c ");
}

TEST(ServerTest, BadRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/7.1\r\nHost: t\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"space in the host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"tab in the host", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", 400},
      {"slash in the host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"backslash in the host", "GET / HTTP/1.1\r\nHost: a\\b\r\n\r\n", 400},
      {"backslash in an absolute target's host", "GET http://a\\b/ HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target not a path", "GET nope HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n",
       431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       413},
      // Beast keeps field offsets in 16 bits and throws past them.
      {"field value of 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"field name of 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
      // A body whose end cannot be found is refused, not taken as the next
      // request.
      {"identity coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + Get("/smuggled"), 400},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/smuggled"), 400},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + Get("/smuggled"), 400},
      {"codings in two fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nX-Between: 1\r\n"
       "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       400},
      {"gzip and chunked in two fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nX-Between: 1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       501},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"length before chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked before length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"identity before length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400},
      // A folded line is read differently by different parsers; a proxy
      // in front may not see the field this server would.
      {"obs-fold with a space", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tTransfer-Encoding: chunked\r\n\r\n", 400},
      {"obs-fold with bare LF", "GET / HTTP/1.1\nHost: t\nX-A: a\n b\n\n", 400},
  };
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.max_body_bytes = 1024;
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls, w.Write("no"); }, options);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(ts.Addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_THAT(res->body, StartsWith(std::to_string(tc.status) + " "));
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(calls, 0);
  // The server lived through all of them.
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "no");
}

TEST(ServerTest, BodyLimits) {
  ServerOptions options;
  options.bodiless_paths = {"/health", "/debug/"};
  TestServer ts(Echo, options);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The size limit is inclusive: 1048576 bytes pass and 1048577 are refused before any body is
  // sent. "/health" has no trailing slash and matches itself alone, so "/healthz" may carry a
  // body, while "/debug/" covers "/debug/x". A declared length of 0 counts as no body.
  const Case cases[] = {
      // The default limit is 1 MiB; the length alone refuses the body.
      {"over 1 MiB", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"1 MiB", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'), 200},
      {"body to a bodiless path", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 413},
      {"chunked body below a bodiless subtree",
       "POST /debug/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 413},
      {"no body to a bodiless path", Get("/health"), 200},
      {"empty body to a bodiless path", "POST /debug/x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200},
      {"body beside a bodiless path", "POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(ts.Addr());
    ASSERT_TRUE(c.Send(tc.request));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
  }
}

TEST(ServerTest, ResponseWriterSemantics) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/implied") {
      w.Write("hi ");
      w.Write("there");
    } else if (r.path == "/first-wins") {
      w.WriteHeader(201);
      w.WriteHeader(500);
      w.Write("x");
    } else if (r.path == "/frozen") {
      w.Header().Set("X-Before", "1");
      w.WriteHeader(202);
      w.Header().Set("X-After", "2");
    } else if (r.path == "/no-content") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.path == "/inject") {
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1");
      w.Header().Set("Bad Name", "v");
      w.Write("<html><body>hi");
    } else if (r.path == "/odd-status") {
      w.WriteHeader(599);
    } else if (r.path == "/throw") {
      throw std::runtime_error("boom");
    }
  });
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // value "-" means absent
  };
  const Case cases[] = {
      {"write implies 200",
       "GET",
       "/implied",
       200,
       "hi there",
       {{"Content-Length", "8"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"HEAD has no body", "HEAD", "/implied", 200, "", {{"Content-Length", "8"}}},
      {"first WriteHeader wins", "GET", "/first-wins", 201, "x", {}},
      {"headers frozen at WriteHeader",
       "GET",
       "/frozen",
       202,
       "",
       {{"X-Before", "1"}, {"X-After", "-"}, {"Content-Length", "0"}}},
      {"nothing written", "GET", "/nothing", 200, "", {{"Content-Length", "0"}}},
      {"204 has no body", "GET", "/no-content", 204, "", {{"Content-Length", "-"}}},
      {"header injection neutralised",
       "GET",
       "/inject",
       200,
       "<html><body>hi",
       {{"Set-Cookie", "-"},
        {"X-Evil", "a  Set-Cookie: x=1"},
        {"Bad Name", "-"},
        {"Content-Type", "text/html; charset=utf-8"}}},
      {"unknown status", "GET", "/odd-status", 599, "", {}},
  };
  Conn c(ts.Addr());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.Send(tc.method + " " + tc.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto res = c.Read(tc.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    for (const auto& [name, value] : tc.headers) {
      if (value == "-") {
        EXPECT_FALSE(res->Has(name)) << name;
      } else {
        EXPECT_EQ(res->Header(name), value) << name;
      }
    }
  }
  // A handler that throws loses its connection and nothing else.
  ASSERT_TRUE(c.Send(Get("/throw")));
  EXPECT_FALSE(c.Read());
  Conn again(ts.Addr());
  ASSERT_TRUE(again.Send(Get("/implied")));
  auto res = again.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, TricklingClientIsCutOffByTheReadTimeout) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  // The limit applies to the request as a whole. The client sends a byte about every 100 ms, so a
  // timer restarted by each read would never fire.
  options.read_timeout = 1s;
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls, w.Write("no"); }, options);
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  // One byte of an endless header every 100 ms, until the server hangs up.
  bool closed = false;
  auto give_up = std::chrono::steady_clock::now() + kSafety;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (!c.Send("x")) {
      closed = true;
      break;
    }
    // This both paces the loop and notices the hang-up. Send alone may still succeed for a while
    // after the peer has closed.
    closed = c.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 0);
}

TEST(ServerTest, IdleConnectionIsClosedByTheIdleTimeout) {
  ServerOptions options;
  // A complete request is answered first, so what runs out afterwards is the idle limit. The read
  // timeout stays at its default of 30 seconds.
  options.idle_timeout = 1s;
  TestServer ts(Echo, options);
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

// "/hold" keeps its response open without holding the loop thread, until
// the test lets it go or its client leaves (the request's context ends),
// whichever comes first; both happen on the request's loop.
struct Holder {
  struct Held {
    ResponseWriter* w;
    std::optional<ResponseWriter::Pending> pending;
    void Finish(std::string_view why) {
      if (!pending) return;
      w->Write(why);
      pending->Finish();
      pending.reset();
    }
  };
  Arrivals held;
  std::mutex mu;
  std::vector<std::pair<platform::EventLoop*, std::shared_ptr<Held>>> pending;  // GUARDED_BY(mu)

  void Hold(ResponseWriter& w, Request& r) {
    auto h = std::make_shared<Held>(Held{&w, w.Defer()});
    (void)r.context.AfterDone([loop = r.loop, h] { loop->Post([h] { h->Finish("left"); }); });
    {
      std::lock_guard lock(mu);
      pending.emplace_back(r.loop, h);
    }
    held.Arrive();
  }
  void Release() {
    std::lock_guard lock(mu);
    for (auto& [loop, h] : pending) {
      loop->Post([h] { h->Finish(""); });
    }
    pending.clear();
  }
};

// One loop thread carries many held responses and serves every other
// request meanwhile, on new and on kept-alive connections; a held
// response is written once it is finished, and one whose client left ends
// with its context.
TEST(ServerTest, HeldResponsesDoNotStopOtherRequests) {
  constexpr int kHeld = 50;
  Holder holder;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") holder.Hold(w, r);
    Echo(w, r);
  });
  Conn kept(ts.Addr());
  ASSERT_TRUE(kept.Send(Get("/fast")));
  ASSERT_TRUE(kept.Read());

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Conn>(ts.Addr()));
    ASSERT_TRUE(held.back()->Send(Get("/hold")));
  }
  ASSERT_TRUE(holder.held.WaitFor(kHeld));
  for (int i = 0; i < 3; ++i) {
    Conn other(ts.Addr());
    ASSERT_TRUE(other.Send(Get("/fast")));
    auto res = other.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /fast ");
    ASSERT_TRUE(kept.Send(Get("/kept")));
    res = kept.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /kept ");
  }

  // A client that leaves ends its request: the handler sees it.
  held.back()->ShutdownWrite();
  auto res = held.back()->Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /hold left");
  EXPECT_EQ(res->Header("Connection"), "close");
  held.pop_back();

  holder.Release();
  for (auto& c : held) {
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /hold ");
    // And the connection is kept for the next request.
    ASSERT_TRUE(c->Send(Get("/again")));
    res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /again ");
  }
}

// Blocking work goes to the pool, and what follows it runs back on the
// request's loop thread; with the pool's threads and queue full, a request
// is answered 503 with Retry-After at once.
TEST(ServerTest, OffloadRunsOnThePoolAndRefusesWhenItIsFull) {
  Gate release;
  Arrivals working;
  ServerOptions options;
  options.blocking_threads = 1;
  options.blocking_queue = 0;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        auto p = std::make_shared<ResponseWriter::Pending>(w.Defer());
        auto loop_thread = std::this_thread::get_id();
        auto worker = std::make_shared<std::thread::id>();
        bool started = Offload(
            r,
            [&, worker] {
              *worker = std::this_thread::get_id();
              working.Arrive();
              (void)release.Wait();
            },
            [&w, p, worker, loop_thread] {
              w.Write(*worker != loop_thread && std::this_thread::get_id() == loop_thread ? "pool, then loop"
                                                                                          : "wrong threads");
              p->Finish();
            });
        if (!started) {
          Unavailable(w);
          p->Finish();
        }
      },
      options);
  Conn first(ts.Addr());
  ASSERT_TRUE(first.Send(Get("/work")));
  ASSERT_TRUE(working.WaitFor(1));
  Conn second(ts.Addr());
  ASSERT_TRUE(second.Send(Get("/work")));
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  release.Open();
  auto res = first.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pool, then loop");
}

// The detector: a handler that keeps its loop thread busy for 20 ms is
// logged, with its route.
TEST(ServerTest, AHandlerHoldingItsLoopIsLoggedWithItsRoute) {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/spin") {
      auto until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    w.Write("done");
  });
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/spin?secret=1")));
  ASSERT_TRUE(c.Read());
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("http: handler for /spin held its event loop for [0-9]+ ms"));
}

// A handler that throws gets its connection closed without a reply; a
// response whose header Beast cannot hold is answered 500.
TEST(ServerTest, ThrowingHandlerClosesAndAnUnwritableHeaderIs500) {
  platform::ScopedLogCapture quiet([](std::string_view) {});
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Header().Set("Location", std::string(70'000, 'a'));
    w.WriteHeader(302);
  });
  Conn thrown(ts.Addr());
  ASSERT_TRUE(thrown.Send(Get("/throw")));
  EXPECT_FALSE(thrown.Read());
  Conn big(ts.Addr());
  ASSERT_TRUE(big.Send(Get("/long")));
  auto res = big.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

// "/big" answers 16 MiB of 'x', more than the socket buffers hold.
void GetBig(Conn& c) {
  // ASSERT macros need a function returning void, and a failure here leaves only this helper; the
  // calling test carries on.
  ASSERT_TRUE(c.Send(Get("/big")));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), size_t{16} << 20);
  // Checking the content as well as the size would reveal foreign bytes mixed in where the reply
  // was written in several parts.
  EXPECT_EQ(res->body.find_first_not_of('x'), std::string::npos);
}

TEST(ServerTest, LargeResponseAndLargeRequestBody) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path == "/big") return w.Write(std::string(16 << 20, 'x'));
    w.Write(std::to_string(r.body.size()));
  });
  Conn c(ts.Addr());
  // More than the socket buffers hold: the rest is written as the client reads.
  GetBig(c);
  std::optional<RawResponse> res;
  // A body in two parts, the second sent after the first was read.
  std::string body(300000, 'b');
  ASSERT_TRUE(
      c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(2 * body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(c.Send(body));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(2 * body.size()));
}

// A handler that reports how its context ended.
struct ContextWatcher {
  // Serves a single request: `ended` can be set only once and its future taken only once. The
  // handler captures `this`, so the watcher must be declared before the server that uses it.
  Gate started;
  std::promise<platform::Error> ended;

  // Waits for the end on the loop, without holding its thread.
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      auto pending = std::make_shared<ResponseWriter::Pending>(w.Defer());
      (void)r.context.AfterDone([this, ctx = r.context, loop = r.loop, pending, &w] {
        loop->Post([this, ctx, pending, &w] {
          ended.set_value(ctx.Err());
          w.Write("late");
          pending->Finish();
        });
      });
      started.Open();
    };
  }
  platform::Error Result() {
    auto f = ended.get_future();
    if (f.wait_for(kSafety) != std::future_status::ready) return platform::Error::New("handler still running");
    return f.get();
  }
};

TEST(ServerTest, ContextIsCancelledWhenTheClientGoesAway) {
  ContextWatcher watcher;
  TestServer ts(watcher.handler());
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/wait")));
  // Waiting for the handler first matters: closing earlier could drop the request before any
  // context existed to be cancelled.
  ASSERT_TRUE(watcher.started.Wait());
  c.Close();
  EXPECT_EQ(watcher.Result(), ErrCanceled);
}

TEST(ServerTest, HalfClosedClientStillGetsItsReply) {
  ContextWatcher watcher;
  TestServer ts(watcher.handler());
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(watcher.started.Wait());
  c.ShutdownWrite();
  // At the server a half-closed peer looks like a departed one, as both end its input. The context
  // is therefore cancelled, but the reply is still attempted, and here the client reads it.
  EXPECT_EQ(watcher.Result(), ErrCanceled);
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
  EXPECT_EQ(res->Header("Connection"), "close");
}

TEST(ServerTest, ContextOfAFinishedRequestIsCancelled) {
  std::promise<Context> seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // The context is copied out and outlives its request. The client stays connected, so the
    // cancellation seen below comes from the request having finished.
    seen.set_value(r.context);
    w.Write("x");
  });
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.Read());
  EXPECT_EQ(seen.get_future().get().WaitFor(kSafety), ErrCanceled);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  Gate started;
  Holder holder;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      holder.Hold(w, r);
      started.Open();
    }
    Echo(w, r);
  });
  Conn idle(ts.Addr());
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.Read());
  Conn active(ts.Addr());
  ASSERT_TRUE(active.Send(Get("/block")));
  ASSERT_TRUE(started.Wait());

  auto shutdown =
      std::async(std::launch::async, [&] { return ts.server().Shutdown(std::chrono::steady_clock::now() + kSafety); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(ts.ServeResult(), ErrServerClosed);
  // The handler is still held, so Shutdown cannot have finished.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  Conn late(ts.Addr());
  EXPECT_FALSE(late.connected() && late.Send(Get("/")) && late.Read());

  holder.Release();
  auto res = active.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /block ");
  EXPECT_EQ(res->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_TRUE(active.WaitClosed());
}

// A connection the server took before the shutdown, or that was waiting in
// its backlog, was not refused: its first request is served, also when it
// is sent after the shutdown began; only kept-alive idle connections close.
TEST(ServerTest, ShutdownServesNewConnectionsFirstRequest) {
  TestServer ts(Echo);
  Conn accepted(ts.Addr());
  ASSERT_TRUE(accepted.connected());
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (ts.server().Stats().connections == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ts.server().Stats().connections, 1u);
  // Many more that connect and send at once: some are still in the
  // backlog, or accepted but unread, when the shutdown starts.
  std::vector<std::unique_ptr<Conn>> rush;
  for (int i = 0; i < 64; ++i) {
    rush.push_back(std::make_unique<Conn>(ts.Addr()));
    ASSERT_TRUE(rush.back()->Send(Get("/rush")));
  }
  auto shutdown =
      std::async(std::launch::async, [&] { return ts.server().Shutdown(std::chrono::steady_clock::now() + kSafety); });
  EXPECT_EQ(ts.ServeResult(), ErrServerClosed);
  for (size_t i = 0; i < rush.size(); ++i) {
    SCOPED_TRACE(i);
    auto res = rush[i]->Read();
    ASSERT_TRUE(res) << "a connection the kernel had completed was reset";
    EXPECT_EQ(res->body, "GET /rush ");
  }
  ASSERT_TRUE(accepted.Send(Get("/late")));
  auto late = accepted.Read();
  ASSERT_TRUE(late) << "the first request of an accepted connection was dropped";
  EXPECT_EQ(late->body, "GET /late ");
  EXPECT_EQ(late->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(kSafety), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
}

TEST(ServerTest, ShutdownPastItsDeadlineThenCloseCancelsRunningRequests) {
  ContextWatcher watcher;
  TestServer ts(watcher.handler());
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(watcher.started.Wait());

  // The handler is held, so the 100 ms run out. Shutdown then leaves the connection open, and it
  // takes the Close below to cancel the context and end it.
  EXPECT_EQ(ErrorOf(ts.server().Shutdown(std::chrono::steady_clock::now() + 100ms)), ErrDeadlineExceeded);
  EXPECT_TRUE(ts.server().Close());
  EXPECT_EQ(watcher.Result(), ErrCanceled);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(ts.ServeResult(), ErrServerClosed);
}

// Holds every descriptor this process may still open (under a lowered soft
// limit) until destroyed; then closes them and restores the limit.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // The soft limit caps descriptor numbers, so it has to lie above the highest one in use. If
    // that is 20, the limit becomes 36, and the loop below fills the free numbers up to 35.
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    // On failure `exhausted_` stays false, and the test stops at its assertion instead of running
    // with descriptors to spare.
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
    // `errno` must be read right after the failing dup. EMFILE means the lowered limit was
    // reached; another error would mean that descriptors may still be available.
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }
  // Frees one descriptor, for the next one this process opens.
  void FreeOne() {
    // Needs at least one held descriptor, so call it only when exhausted() is true.
    close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// Out of descriptors, accept fails at once every time it is tried: the
// server waits between tries, each wait twice the one before, rather than
// spinning, and serves the queued client once descriptors are free.
TEST(ServerTest, AtTheDescriptorLimitAcceptBacksOffAndRecovers) {
  std::mutex mu;
  std::vector<std::string> retries;
  Arrivals accept_errors;
  ScopedLogCapture capture([&](std::string_view line) {
    if (!line.starts_with("http: Accept error: Too many open files; retrying in ")) return;
    std::lock_guard lock(mu);
    // Keeps what follows the last space: a line ending in "retrying in 5ms" is stored as "5ms".
    retries.emplace_back(line.substr(line.rfind(' ') + 1));
    accept_errors.Arrive();
  });
  TestServer ts(Echo);
  {
    // The server is accepting before the descriptors run out.
    Conn warm(ts.Addr());
    ASSERT_TRUE(warm.Send(Get("/")) && warm.Read());
  }
  // ...and has closed its side of that connection, whose descriptor would
  // otherwise come free while the others are held.
  for (auto deadline = std::chrono::steady_clock::now() + kSafety; ts.server().Stats().connections > 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }

  // Held in an optional so that the test can release the descriptors halfway through, while the
  // server is still running.
  std::optional<DescriptorsExhausted> full(std::in_place);
  ASSERT_TRUE(full->exhausted());
  // The client's own socket needs a descriptor. It uses up the one freed here, which leaves none
  // for the server's accept.
  full->FreeOne();
  Conn queued(ts.Addr());  // takes the one free descriptor; waits in the listen queue
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(accept_errors.WaitFor(4));
  {
    std::lock_guard lock(mu);
    // Further retries may be logged while the test looks, so only the first four are compared,
    // under the lock. They must double from 5 ms to 40 ms.
    EXPECT_EQ(std::vector<std::string>(retries.begin(), retries.begin() + 4),
              (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));
  }

  // From here accept can succeed again, so the queued connection is taken at a later retry and its
  // request is answered.
  full.reset();
  ASSERT_TRUE(queued.Send(Get("/after")));
  auto res = queued.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /after ");
}

TEST(ServerTest, ServeAfterCloseReturnsServerClosed) {
  Server server(Echo, {});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  EXPECT_TRUE(server.Close());
  // Close is remembered even though nothing was being served yet: a later Serve fails at once
  // instead of starting to accept.
  EXPECT_EQ(ErrorOf(server.Serve()), ErrServerClosed);
}

TEST(ServerTest, ListenReportsAddressesAndSystemErrors) {
  Server first(Echo, {});
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  EXPECT_THAT(first.Addr(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));

  Server second(Echo, {});
  auto taken = second.Listen(first.Addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen tcp " + first.Addr() + ": bind: Address already in use");

  for (auto [addr, why] : {std::pair{"127.0.0.1", "missing port in address"},
                           {"a]:80", "unexpected ']' in address"},
                           {"::1:80", "too many colons in address"}}) {
    Server bad(Echo, {});
    EXPECT_EQ(ErrorOf(bad.Listen(addr)).message(), fmt::format("listen tcp {}: address {}: {}", addr, addr, why));
  }
  for (std::string_view addr : {":65536", "127.0.0.1:99999", ":123456789012345678901"}) {
    Server out_of_range(Echo, {});
    EXPECT_EQ(ErrorOf(out_of_range.Listen(addr)).message(),
              fmt::format("listen tcp {}: address {}: invalid port", addr, addr.substr(addr.rfind(':') + 1)));
  }

  Server unbound(Echo, {});
  EXPECT_THAT(ErrorOf(unbound.Serve()).message(), HasSubstr("Listen"));
}

TEST(ServerTest, EmptyHostListensOnEveryAddress) {
  std::mutex mu;
  std::string peer;
  Server server(
      [&](ResponseWriter& w, Request& r) {
        std::lock_guard lock(mu);
        peer = r.remote_addr;
        w.Write("ok");
      },
      {});
  ASSERT_TRUE(server.Listen(":0"));
  std::string addr = server.Addr();
  EXPECT_THAT(addr, MatchesRegex("(\\[::\\]|0\\.0\\.0\\.0):[0-9]+"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  {
    // The last colon is the one before the port; "[::]:41234" has others in front of it. The
    // wildcard is not an address to dial, so loopback is used with that port.
    Conn c("127.0.0.1" + addr.substr(addr.rfind(':')));
    ASSERT_TRUE(c.Send(Get("/")));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ok");
  }
  {
    // An IPv4 client of a dual-stack socket is shown as plain IPv4.
    std::lock_guard lock(mu);
    EXPECT_THAT(peer, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  }
  EXPECT_TRUE(server.Close());
  EXPECT_EQ(ErrorOf(serving.get()), ErrServerClosed);
}

// Certificates made with the openssl tool: a self-signed server, and a
// client leaf issued by an intermediate under a root the server trusts.
class TLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sso-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n";
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script = "cd " + d + " && (" + "openssl req -x509" + key +
                         "-keyout server.key -out server.pem -subj /CN=server -days 1 && " + "openssl req -x509" + key +
                         "-keyout root.key -out root.pem -subj '/CN=Test Root' -days 1 && " + "openssl req" + key +
                         "-keyout inter.key -out inter.csr -subj '/CN=Test Intermediate' && " +
                         "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 1 " +
                         "-extfile ca.ext -out inter.pem && " + "openssl req" + key +
                         "-keyout client.key -out client.csr -subj '/O=Org/CN=alice' && " +
                         "openssl x509 -req -in client.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 1 " +
                         "-out client.pem && cat client.pem inter.pem > chain.pem) >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);

    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server, (d + "/server.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, (d + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_load_verify_locations(server, (d + "/root.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(server, SSL_VERIFY_PEER, nullptr);
    server_ctx_.reset(server, SSL_CTX_free);

    client_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_NONE, nullptr);
  }
  void TearDown() override {
    if (client_ctx_) SSL_CTX_free(client_ctx_);
    std::filesystem::remove_all(dir_);
  }
  void UseClientCertificate() {
    std::string d = dir_.string();
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(client_ctx_, (d + "/chain.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(client_ctx_, (d + "/client.key").c_str(), SSL_FILETYPE_PEM), 1);
  }

  std::filesystem::path dir_;
  std::shared_ptr<SSL_CTX> server_ctx_;
  SSL_CTX* client_ctx_ = nullptr;
};

TEST_F(TLSFixture, HandshakeExposesThePeerChain) {
  std::mutex mu;
  std::vector<Request> seen;
  ServerOptions options;
  options.tls = server_ctx_;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          seen.push_back(r);
        }
        Echo(w, r);
      },
      options);

  UseClientCertificate();
  {
    Conn c(ts.Addr(), client_ctx_);
    ASSERT_TRUE(c.connected());
    for (std::string path : {"/one", "/two"}) {
      ASSERT_TRUE(c.Send(Get(path)));
      auto res = c.Read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "GET " + path + " ");
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.scheme, "https");
    ASSERT_TRUE(r.tls);
    // The names start with the client's own certificate and go on to its issuer; the root is not
    // among them. They must be present on both requests, although the handshake took place once.
    EXPECT_EQ(r.tls->peer_common_names, (std::vector<std::string>{"alice", "Test Intermediate"}));
  }
}

// TLS reads through its own buffer: pipelined requests, a body in parts,
// a refused header and a closing reply all take that path.
TEST_F(TLSFixture, RequestsOverTLS) {
  ServerOptions options;
  options.tls = server_ctx_;
  TestServer ts(Echo, options);
  UseClientCertificate();
  Conn c(ts.Addr(), client_ctx_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/1") + Get("/2")));
  for (std::string want : {"GET /1 ", "GET /2 "}) {
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
  }
  std::string body(100000, 'b');
  ASSERT_TRUE(
      c.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(2 * body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(c.Send(body));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /up " + body + body);
  ASSERT_TRUE(c.Send(Get("/last", "Connection: close\r\n")));
  res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  Conn big(ts.Addr(), client_ctx_);
  ASSERT_TRUE(big.connected());
  ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
  res = big.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
  EXPECT_TRUE(WaitForConnections(ts.server(), 0));
}

// A TLS connection waits for its input in a read into its buffer: the
// budget's refusal cancels that read and answers over TLS.
TEST_F(TLSFixture, InputBudgetRefusesOverTLS) {
  platform::ScopedLogCapture quiet([](std::string_view) {});
  ServerOptions options;
  options.tls = server_ctx_;
  options.max_unfinished_input_bytes = 100 << 10;
  TestServer ts(Echo, options);
  UseClientCertificate();
  Conn big(ts.Addr(), client_ctx_);
  ASSERT_TRUE(big.connected());
  ASSERT_TRUE(big.Send(PaddedHeader("/big", 70000)));
  ASSERT_TRUE(WaitForHeldInput(ts.server(), 60000));
  Conn small(ts.Addr(), client_ctx_);
  ASSERT_TRUE(small.connected());
  ASSERT_TRUE(small.Send(PaddedHeader("/small", 40000)));
  auto res = big.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 431);
  EXPECT_TRUE(big.WaitClosed());
  ASSERT_TRUE(small.Send("\r\n\r\n"));
  res = small.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /small ");
  EXPECT_EQ(ts.server().Stats().input_budget_refusals, 1u);
}

TEST_F(TLSFixture, PlainHTTPOnATLSListenerIsNotServed) {
  std::atomic<int> calls = 0;
  ServerOptions options;
  options.tls = server_ctx_;
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls, w.Write("no"); }, options);
  Conn c(ts.Addr());
  ASSERT_TRUE(c.Send(Get("/")));
  // The request's bytes are not a valid handshake, so the connection fails before any HTTP is
  // parsed and no HTTP reply can be read.
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(calls, 0);
}

// ResponseRecorder claims the server's semantics: for each handler, a test
// sees the status, fields and body a client receives, but for the Date the
// server adds.
TEST(ServerTest, RecorderSeesWhatTheClientReceives) {
  struct Case {
    const char* name;
    const char* method;
    Handler handler;
  };
  const Case cases[] = {
      {"nothing written", "GET", [](ResponseWriter&, Request&) {}},
      {"an invalid status, then a write", "GET",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(42);
         w.Write("abc");
       }},
      {"a 204 with a body", "GET",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("X-A", "1");
         w.WriteHeader(204);
         w.Write("dropped");
       }},
      {"304", "GET", [](ResponseWriter& w, Request&) { w.WriteHeader(304); }},
      {"fields after WriteHeader", "GET",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("X-Before", "1");
         w.WriteHeader(201);
         w.Header().Set("X-After", "2");
         w.Write("<html>made</html>");
       }},
      {"the handler's framing", "GET",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Transfer-Encoding", "chunked");
         w.Header().Set("Connection", "keep-alive");
         w.Header().Set("Content-Length", "999");
         w.Header().Set("Bad Name", "x");
         w.Header().Add("Set-Cookie", "a=1");
         w.Header().Add("Set-Cookie", "b=2");
         w.Write("body");
       }},
      {"HEAD", "HEAD", [](ResponseWriter& w, Request&) { w.Write("12345678"); }},
      {"the handler asks to close", "GET",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Connection", "keep-alive, Close");
         w.Write("bye");
       }},
      {"HEAD with the handler's length", "HEAD",
       [](ResponseWriter& w, Request&) { w.Header().Set("Content-Length", "42"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts(c.handler);
    Conn conn(ts.Addr());
    ASSERT_TRUE(conn.Send(std::string(c.method) + " /x HTTP/1.1\r\nHost: test\r\n\r\n"));
    const bool head = std::string_view(c.method) == "HEAD";
    auto wire = conn.Read(head);
    ASSERT_TRUE(wire);
    std::vector<std::pair<std::string, std::string>> wire_fields;
    for (const auto& [name, value] : wire->headers) {
      if (name != "Date") wire_fields.emplace_back(name, value);
    }

    ResponseRecorder rec(head);
    Request r = NewRequest(c.method, "/x");
    c.handler(rec, r);
    EXPECT_EQ(rec.Code(), wire->status);
    EXPECT_EQ(rec.Body(), wire->body);
    EXPECT_EQ(rec.ResultHeader().Fields(), wire_fields);
  }
}

TEST(ServerInternalTest, HTTPDate) {
  EXPECT_EQ(internal::HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The epoch uses the first month entry and a different weekday. As the second call on this
  // thread, it also shows that a new time replaces the cached text.
  EXPECT_EQ(internal::HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace sso::platform::http
