/*
 * Runs the auth client against real UNIX stream sockets and checks both what the caller gets back
 * and what went over the wire. A handler on a helper thread plays the auth server, usually reading
 * the request up to its CRLF before it replies, while the test thread blocks in Call; two tests
 * call Authenticate directly to pin down when and where its callback runs. Promises carry what the
 * handler saw back to the test. Expected error texts cover the codec's wording as well as the
 * client's, so a change of message in either breaks these tests.
 */
#include "auth/client/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/core/event_loop.h"
#include "platform/testing/net.h"
#include "platform/testing/temp_dir.h"

namespace sso::auth::client {
namespace {

using platform::Context;
using platform::Result;

using testsupport::ReadUntil;
using testsupport::WaitForEOF;

// Drops the result of SendAll, so a handler whose client hangs up in mid-reply carries on quietly.
// The 64 MiB reply of the length test relies on this, as the client closes soon after the limit.
void WriteAll(int fd, std::string_view data) { testsupport::SendAll(fd, data); }

// The exchange runs on a private loop on the calling thread, so calls from several threads share
// nothing but the client.
Result<Response> Call(AuthClient& client, const Context& ctx, const Request& req) {
  return AuthenticateBlocking(client, ctx, req);
}

// A UNIX socket server in a fresh directory; each scenario serves its
// connections on a helper thread.
class TestServer {
 public:
  const std::string& path() const { return listener_.path(); }
  const std::string& dir() const { return dir_.path(); }

  void Serve(int n, std::function<void(std::vector<int>)> handler) { listener_.Serve(n, std::move(handler)); }
  void ServeOne(std::function<void(int)> handler) { listener_.ServeOne(std::move(handler)); }

 private:
  // Must stay declared before listener_, whose initializer asks it for the socket path. Members
  // are destroyed in reverse, so the listener also goes before its directory.
  testsupport::TempDir dir_;
  testsupport::UnixListener listener_{dir_.Path("socket")};
};

Request SampleRequest() {
  Request req;
  req.Service = "login";
  req.Username = "user1";
  req.Password = "secret";
  return req;
}

TEST(AuthenticateTest, ReadsOneResponseLine) {
  UserInfo alice{.Email = "a@example.com", .Shard = "3", .Groups = {"users", "staff"}};
  struct Case {
    std::string name;
    std::string reply;  // what the server writes before closing
    Status status;
    std::string tfa_method;
    std::optional<UserInfo> user;
  };
  // The reply without a line end is decoded when the stream ends, because some bytes have arrived
  // by then. An empty line is not the same as no bytes: it decodes to no pairs and gives
  // StatusError in a normal response, as does a line without a status.
  const std::vector<Case> cases = {
      {"crlf", "status=\"ok\"\r\n", Status::StatusOK, "", std::nullopt},
      {"lf", "status=\"insufficient_credentials\" 2fa_method=\"otp\"\n", Status::StatusInsufficientCredentials, "otp",
       std::nullopt},
      {"no line end then close",
       "status=\"ok\" user.email=\"a@example.com\" user.shard=\"3\" "
       "user.group.0.=\"users\" user.group.1.=\"staff\"",
       Status::StatusOK, "", alice},
      {"only the first line counts", "status=\"ok\"\nstatus=\"error\"\n", Status::StatusOK, "", std::nullopt},
      {"empty line", "\n", Status::StatusError, "", std::nullopt},
      {"no status", "2fa_method=\"u2f\"\n", Status::StatusError, "u2f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.ServeOne([&](int fd) {
      // The request is read in full before the reply: closing a UNIX socket with unread bytes in
      // it can give the peer a reset in place of the reply.
      ReadUntil(fd, "\r\n");
      WriteAll(fd, c.reply);
    });
    auto client = New(server.path(), DefaultCodec());
    auto resp = Call(*client, Context::Background(), SampleRequest());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Status, c.status);
    EXPECT_EQ(resp->TFAMethod, c.tfa_method);
    EXPECT_EQ(resp->UserInfo, c.user);
    EXPECT_FALSE(resp->U2FSignRequest.has_value());
  }
}

// Replies are read up to kMaxReplyLine bytes of line, whatever the line
// end; a longer one is refused however it ends.
TEST(AuthenticateTest, ReplyLineLengthIsCapped) {
  const std::string prefix = "status=\"ok\" user.email=\"";
  // Builds a line of exactly line_length bytes, line end not counted. The prefix is 24 bytes and
  // the closing quote one, so a line of 1048576 bytes holds 1048551 times 'x'. A length below 25
  // would wrap the unsigned subtraction.
  auto reply_of = [&](size_t line_length) { return prefix + std::string(line_length - prefix.size() - 1, 'x') + "\""; };
  struct Case {
    std::string name;
    size_t length;
    std::string end;
    bool ok;
  };
  // The client buffers at most the limit plus two bytes, and these cases sit on that edge. At the
  // limit with CRLF, the LF is the last byte that fits. One over with CRLF fills the buffer with
  // no LF in sight and is refused for that; one over with LF does show its LF, and the length
  // check after it refuses the line; one over and closed is caught when the stream ends.
  const std::vector<Case> cases = {
      {"at the limit, CRLF", kMaxReplyLine, "\r\n", true},       {"at the limit, LF", kMaxReplyLine, "\n", true},
      {"at the limit, closed", kMaxReplyLine, "", true},         {"one over, CRLF", kMaxReplyLine + 1, "\r\n", false},
      {"one over, LF", kMaxReplyLine + 1, "\n", false},          {"one over, closed", kMaxReplyLine + 1, "", false},
      {"far over, never ending", 64 * kMaxReplyLine, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.ServeOne([&](int fd) {
      ReadUntil(fd, "\r\n");
      WriteAll(fd, reply_of(c.length) + c.end);
    });
    // The temporary client lives until the end of this full expression, which is long enough
    // because Call returns after the exchange is over.
    auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), SampleRequest());
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      ASSERT_TRUE(resp->UserInfo.has_value());
      // The email's length shows that no byte was lost or doubled while the line was put together
      // from many partial reads.
      EXPECT_EQ(resp->UserInfo->Email.size(), c.length - prefix.size() - 1);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error(), ErrReplyTooLong);
      EXPECT_EQ(resp.error().message(), "auth: reply line too long");
    }
  }
}

// A loop of the test's own, run by the test's thread.
class TestLoop final : public platform::EventLoop {
 public:
  void Post(std::move_only_function<void()> f) override {
    // A move_only_function cannot be copied; holding it through a shared_ptr gives Asio a handler
    // that can.
    boost::asio::post(io, [f = std::make_shared<std::move_only_function<void()>>(std::move(f))] { (*f)(); });
  }
  boost::asio::io_context& Asio() override { return io; }
  // The client needs nothing but Asio() from its loop, so any use of the pool ends the test at
  // once.
  platform::BlockingPool& Blocking() override { std::abort(); }
  // Public so that the test can run it. The hint of 1 tells Asio that a single thread runs the
  // loop.
  boost::asio::io_context io{1};
};

// The exchanges wait on the loop, not on its thread: one thread carries
// many at once, against a server that answers none before all have sent
// their requests (a client that blocked its thread would never get there).
TEST(AuthenticateTest, OneLoopThreadCarriesManyExchangesAtOnce) {
  constexpr int kExchanges = 40;
  TestServer server;
  server.Serve(kExchanges, [](std::vector<int> fds) {
    for (int fd : fds) ReadUntil(fd, "\r\n");
    for (size_t i = 0; i < fds.size(); ++i)
      WriteAll(fds[i], "status=\"ok\" 2fa_method=\"m" + std::to_string(i) + "\"\n");
  });
  TestLoop loop;
  auto client = New(server.path(), DefaultCodec());
  std::vector<std::optional<Result<Response>>> results(kExchanges);
  // A plain bool is enough: the callbacks run inside loop.io.run() below, on this same thread. It
  // is true just while Authenticate is on the stack, so a callback that sees it true was called
  // from inside.
  bool inside_call = false;
  for (int i = 0; i < kExchanges; ++i) {
    inside_call = true;
    client->Authenticate(&loop, Context::Background(), SampleRequest(), [&, i](Result<Response> r) {
      EXPECT_FALSE(inside_call) << "done ran inside Authenticate";
      results[i] = std::move(r);
    });
    inside_call = false;
  }
  // Authenticate has already posted work for the 40 exchanges, so run() does not return at once;
  // it returns when none of them has an operation pending. A callback that never ran shows up
  // below as an empty result.
  loop.io.run();
  // Collects the TFAMethod values, "m0" to "m39". Connections need not be accepted in the order of
  // the calls, so result i may hold another number than i; 40 distinct values show that no two
  // exchanges got the same reply.
  std::set<std::string> shards;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ((*r)->Status, Status::StatusOK);
    shards.insert((*r)->TFAMethod);
  }
  EXPECT_EQ(shards.size(), static_cast<size_t>(kExchanges));
}

TEST(AuthenticateTest, NoLoopIsAnError) {
  auto client = New("/nonexistent", DefaultCodec());
  std::optional<Result<Response>> got;
  // The null loop is checked before anything else, so the path is never used and done runs inside
  // this call. That is why the result can be read straight away.
  client->Authenticate(nullptr, Context::Background(), SampleRequest(),
                       [&](Result<Response> r) { got = std::move(r); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ErrNoLoop);
}

TEST(AuthenticateTest, BadRepliesAreErrors) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
  };
  // Three different routes lead to "EOF": the exchange itself when the stream ends with no bytes,
  // the search for a closing quote that the line does not have, and the read of a value's first
  // byte after "status=". The base64 positions count from the start of the value: in "a!b" the '!'
  // is byte 1, and in "eA==" the first '=' is byte 2, refused because the alphabet in use is
  // unpadded.
  const std::vector<Case> cases = {
      {"closed without a byte", "", "EOF"},
      {"bad base64", "status=\"ok\" user.email=a!b\n", "illegal base64 data at input byte 1"},
      {"padding", "status=eA==\r\n", "illegal base64 data at input byte 2"},
      {"unclosed quote", "status=\"ok\n", "EOF"},
      {"nothing after equals", "status=", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.ServeOne([&](int fd) {
      ReadUntil(fd, "\r\n");
      WriteAll(fd, c.reply);
    });
    auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), SampleRequest());
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.error);
  }
}

// Servers that are broken or are not auth servers at all: the call returns
// an error (whichever the failure gives) or at most a refusal, never a
// success or a user.
TEST(AuthenticateTest, BrokenServersGiveErrors) {
  struct Case {
    std::string name;
    std::function<void(int)> serve;
  };
  const std::vector<Case> cases = {
      // Unread data in the closed socket: the client sees a reset (or a
      // broken pipe when its write comes after the close).
      {"closes at once", [](int) {}},
      {"closes after part of the request", [](int fd) { ReadUntil(fd, "auth "); }},
      {"binary garbage",
       [](int fd) {
         ReadUntil(fd, "\r\n");
         // The length is given because the literal starts with a NUL byte and would otherwise make
         // an empty string. The bytes before '=' become a key, and the value, which does not start
         // with a quote, is read as base64.
         WriteAll(fd, std::string("\x00\xff\xfe=\x01\x80\"", 7) + "\n");
       }},
      {"an HTTP reply",
       [](int fd) {
         ReadUntil(fd, "\r\n");
         // The first line has no '=', so it decodes to no pairs: a response without a status
         // rather than an error. The header lines after it are never parsed.
         WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       }},
      {"an HTML page",
       [](int fd) {
         ReadUntil(fd, "\r\n");
         // The key runs from the start of the line to the '=', so it is "<html><body>status" and
         // not "status"; the "ok" in the page therefore does not count as a status.
         WriteAll(fd, "<html><body>status=\"ok\"</body></html>\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.ServeOne(c.serve);
    auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), SampleRequest());
    if (resp.has_value()) {
      EXPECT_NE(resp->Status, Status::StatusOK);
      EXPECT_FALSE(resp->UserInfo.has_value());
    } else {
      EXPECT_FALSE(resp.error().message().empty());
    }
  }
}

// The server writes for ever and never closes: the client stops at the
// line limit, so its memory stays bounded, and hangs up.
TEST(AuthenticateTest, EndlessReplyIsCutAtTheLimit) {
  TestServer server;
  std::promise<size_t> sent;
  server.ServeOne([&](int fd) {
    ReadUntil(fd, "\r\n");
    // Holds no line feed, so nothing but the length limit can end the client's reading.
    const std::string chunk(64 << 10, 'x');
    // Also counts bytes that sat in kernel buffers and were never read by the client, so the check
    // at the end uses a wide bound, 64 MiB, instead of the line limit itself.
    size_t total = 0;
    while (testsupport::SendAll(fd, chunk)) total += chunk.size();
    sent.set_value(total);
  });
  auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), SampleRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), ErrReplyTooLong);
  // The writes failed because the client closed, not after some end.
  EXPECT_LT(sent.get_future().get(), 64 * kMaxReplyLine);
}

TEST(AuthenticateTest, EOFIsTheCodecsEndOfInput) {
  TestServer server;
  // The request is consumed before the close, so the client sees a clean end of stream and not a
  // reset.
  server.ServeOne([](int fd) { ReadUntil(fd, "\r\n"); });
  auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), SampleRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), ErrEOF);
}

TEST(AuthenticateTest, ConnectionErrors) {
  TestServer server;
  // A socket file nobody listens on any more.
  std::string stale = server.dir() + "/stale";
  {
    // bind creates the socket file and closing the descriptor leaves it in place. With nobody
    // listening behind it, connect is refused instead of reporting a missing file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied: the zeroed address supplies it, so the path must be shorter than
    // sun_path.
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string error;
  };
  // The last path is 201 bytes and does not fit a socket address; the client reports EINVAL
  // itself, before it creates a socket. The system's texts start with a capital, which the client
  // lowers, hence "no such file".
  const std::vector<Case> cases = {
      {server.dir() + "/missing", "dial unix " + server.dir() + "/missing: connect: no such file or directory"},
      {stale, "dial unix " + stale + ": connect: connection refused"},
      {"/" + std::string(200, 'a'), "dial unix /" + std::string(200, 'a') + ": connect: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto resp = Call(*New(c.path, DefaultCodec()), ctx, SampleRequest());
    // Cancels after the exchange and its private loop are gone. Finish has stopped the watch on
    // the context by then, so nothing is posted to the dead loop.
    cancel();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), c.error);
  }
}

// The server reads the request, stays silent and reports when it sees the
// client's end of the connection close.
void ServeSilently(TestServer& server, std::promise<void>& got_request, std::promise<bool>& saw_eof) {
  server.ServeOne([&](int fd) {
    ReadUntil(fd, "\r\n");
    // Signalled before the wait for the end of the stream, so the test ends the context while the
    // client is waiting for a reply, not while it is still connecting.
    got_request.set_value();
    saw_eof.set_value(WaitForEOF(fd));
  });
}

TEST(AuthenticateTest, CancelledContextEndsTheCall) {
  TestServer server;
  std::promise<void> got_request;
  std::promise<bool> saw_eof;
  ServeSilently(server, got_request, saw_eof);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Call blocks the test's thread, so the cancel has to come from another. The client's callback
  // on the context posts the end of the exchange to the loop, which wakes it although its read is
  // still pending.
  std::thread canceller([&, cancel = cancel] {
    got_request.get_future().wait();
    cancel();
  });
  auto resp = Call(*New(server.path(), DefaultCodec()), ctx, SampleRequest());
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), platform::ErrCanceled);
  EXPECT_EQ(resp.error().message(), "context canceled");
  // The connection was closed: the server's read sees the end of the stream.
  EXPECT_TRUE(saw_eof.get_future().get());
}

TEST(AuthenticateTest, DeadlineEndsTheCall) {
  TestServer server;
  std::promise<void> got_request;
  std::promise<bool> saw_eof;
  ServeSilently(server, got_request, saw_eof);

  // The timeout is measured on this clock, so the five seconds pass when Advance is called and the
  // test does not wait for them. Advancing by exactly the timeout is enough to reach the deadline.
  // Declared before the context that uses it, so it outlives it.
  platform::FakeSteadyClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  std::thread timer([&] {
    got_request.get_future().wait();
    clock.Advance(std::chrono::seconds(5));
  });
  auto resp = Call(*New(server.path(), DefaultCodec()), ctx, SampleRequest());
  timer.join();
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), platform::ErrDeadlineExceeded);
  EXPECT_EQ(resp.error().message(), "context deadline exceeded");
  EXPECT_TRUE(saw_eof.get_future().get());
}

TEST(AuthenticateTest, ContextEndedBeforeTheReply) {
  // The context has already ended: the call gives its error although the
  // server would answer.
  TestServer server;
  server.ServeOne([](int fd) {
    ReadUntil(fd, "\r\n");
    WriteAll(fd, "status=\"ok\"\n");
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The outcome does not depend on timing: even if the reply arrives first, OnRead asks the
  // context for its error before it looks for a line end.
  cancel();
  auto resp = Call(*New(server.path(), DefaultCodec()), ctx, SampleRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), platform::ErrCanceled);
}

TEST(AuthenticateTest, RequestLineGoesOutByteForByte) {
  Request req;
  req.Service = "login";
  req.Username = "user1";
  req.U2FAppID = "https://login.example.com/u2f-app-id.json";
  req.DeviceInfo = DeviceInfo{.ID = "0123456789abcdef",
                              .RemoteAddr = "192.0.2.10",
                              .RemoteZone = "IT",
                              .UserAgent = "Mozilla/5.0 (X11)",
                              .Browser = "Firefox",
                              .OS = "Linux x86_64",
                              .Mobile = false};
  // '%' is a plain character, so "100%" and "%41%%" must travel unchanged between quotes, neither
  // formatted nor percent-decoded. A space, a quote, a control byte or a byte from 0x80 up turns
  // the whole value into base64. The empty password counts as plain and goes out as password="".
  const std::vector<std::string> passwords = {
      "100%", "%41%%", "pass word %20 with spaces", "\"quoted\"", "", "caf\xc3\xa9\r\n\t",
  };
  for (const auto& password : passwords) {
    SCOPED_TRACE(password);
    req.Password = password;
    TestServer server;
    // Filled on the helper thread. The handler stores the line before it replies, so it is
    // complete once Call has returned a response.
    std::string line;
    server.ServeOne([&](int fd) {
      line = ReadUntil(fd, "\r\n");
      WriteAll(fd, "status=\"ok\"\n");
    });
    auto resp = Call(*New(server.path(), DefaultCodec()), Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Status, Status::StatusOK);

    ASSERT_TRUE(line.starts_with("auth "));
    ASSERT_TRUE(line.ends_with("\r\n"));
    // Takes off the 5 bytes of "auth " and the 2 of CRLF, hence size minus 7. The two assertions
    // above make sure that both are there.
    std::string body = line.substr(5, line.size() - 7);
    // A raw CR or LF in a value would end the request line early; the last password contains both.
    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
    Request got;
    ASSERT_TRUE(DefaultCodec().Decode(body, got));
    EXPECT_EQ(got, req);
    if (!shouldEscapeString(password)) {
      EXPECT_NE(body.find("password=\"" + password + "\""), std::string::npos) << body;
    }
  }
}

TEST(AuthenticateTest, ConcurrentCallsKeepTheirOwnResponses) {
  TestServer server;
  // Both connections are open before either is answered, and the second
  // to arrive is answered first.
  server.Serve(2, [](std::vector<int> fds) {
    std::vector<std::string> users;
    for (int fd : fds) {
      Request req;
      std::string line = ReadUntil(fd, "\r\n");
      // "auth " alone passes the prefix check with 5 bytes, and size() - 7 would then wrap, so the
      // length is checked before the subtraction.
      if (!line.starts_with("auth ") || line.size() < 7 ||
          !DefaultCodec().Decode(std::string_view(line).substr(5, line.size() - 7), req)) {
        // A placeholder keeps users in step with fds, so users[i] below exists and the bad request
        // shows up as a wrong email.
        users.push_back("bad");
      } else {
        users.push_back(req.Username);
      }
    }
    for (int i = 1; i >= 0; --i) {
      WriteAll(fds[i], "status=\"ok\" user.email=\"" + users[i] + "@example.com\"\n");
    }
  });
  auto client = New(server.path(), DefaultCodec());
  // Sized up front so that each thread writes its own element and needs no lock; the joins come
  // before the reads.
  std::vector<std::string> emails(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      Request req = SampleRequest();
      // The server puts the username it received into the email, so a reply delivered to the wrong
      // caller shows as the other user's address.
      req.Username = "user" + std::to_string(i);
      auto resp = Call(*client, Context::Background(), req);
      if (resp && resp->UserInfo) emails[i] = resp->UserInfo->Email;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(emails[0], "user0@example.com");
  EXPECT_EQ(emails[1], "user1@example.com");
}

}  // namespace
}  // namespace sso::auth::client
