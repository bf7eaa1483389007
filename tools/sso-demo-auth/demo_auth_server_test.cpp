/*
 * Drives a real server over a UNIX socket in a temporary directory, partly through the client
 * library and partly with raw bytes. The fixture writes a users file, loads it, builds an
 * authenticator whose clock stands still, and runs Serve on its own thread. Teardown has to follow
 * a fixed order: Shutdown lets Serve return, the join waits for that, and only then may the server
 * be destroyed. Log lines are collected in log_, so tests can check both what is recorded and what
 * must stay out.
 */
#include "tools/sso-demo-auth/demo_auth_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/client/client.h"
#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/testing/net.h"
#include "platform/testing/temp_dir.h"

namespace sso::demoauth {
namespace {

using platform::Context;

constexpr std::string_view kRFCKey = "12345678901234567890";
// Divided by 30 this gives time step 37037037. The clock never moves, so a code computed from kNow
// / 30 stays current for a whole test.
constexpr int64_t kNow = 1111111111;  // code 050471 for kRFCKey

using testsupport::DialUnix;

// Reads until the peer closes or `lines` line feeds have arrived.
std::string ReadLines(int fd, int lines) {
  std::string got;
  char buf[1024];
  // Asking for more lines than are due makes this read on to the end of the stream, which lets a
  // test prove that the server closed the connection. A read error ends the loop like a close, and
  // what arrived so far is returned.
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class DemoAuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/socket";
    // Both users share this password, so a difference between their results comes from the second
    // factor or the profile, not from the password.
    auto hash = HashPassword("secret %s 100%");
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    // Users come through the same file reader the binary uses.
    std::ofstream(dir_ + "/users.yml") << "users:\n"
                                       << "  - name: alice\n"
                                       << "    password_hash: \"" << *hash << "\"\n"
                                       << "    email: alice@example.com\n"
                                       << "    shard: \"2\"\n"
                                       << "    groups: [users, staff]\n"
                                       << "  - name: bob\n"
                                       << "    password_hash: \"" << *hash << "\"\n"
                                       << "    totp_secret: GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n"
                                       << "    groups: [users]\n";
    auto users = LoadUsers(dir_ + "/users.yml");
    ASSERT_TRUE(users.has_value()) << users.error().message();
    authenticator_ = std::make_unique<Authenticator>(
        std::move(*users), [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    auto server = Server::Listen(path_, *authenticator_, auth::DefaultCodec());
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    // The socket already listens when Listen returns, so a client that connects before this thread
    // reaches accept just waits in the backlog.
    serving_ = std::thread([this] { server_->Serve(); });
    client_ = auth::client::New(path_, auth::DefaultCodec());
  }

  void TearDown() override {
    // The guards cover a SetUp that stopped at a failed assertion as well as SocketFile, which
    // joins the thread and destroys the server itself.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  auth::Response Authenticate(std::string user, std::string password, std::string otp = "") {
    auth::Request req;
    req.Service = "login";
    req.Username = std::move(user);
    req.Password = std::move(password);
    req.OTP = std::move(otp);
    req.DeviceInfo.emplace();
    req.DeviceInfo->ID = "0123456789abcdef";
    req.DeviceInfo->RemoteAddr = "192.0.2.10";
    auto resp = auth::client::AuthenticateBlocking(*client_, Context::Background(), req);
    // A transport failure is recorded here, because the default response returned below has the
    // same status as a refusal and could otherwise let a refusal test pass.
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(auth::Response{});
  }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Authenticator> authenticator_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::unique_ptr<auth::client::AuthClient> client_;
  std::vector<std::string> log_;
  // Declared after log_, so it is destroyed first and the capture ends while the vector it writes
  // to still exists.
  platform::ScopedLogCapture capture_{[this](std::string_view line) { log_.emplace_back(line); }};
};

TEST_F(DemoAuthServerTest, PasswordOnly) {
  auth::Response resp = Authenticate("alice", "secret %s 100%");
  EXPECT_EQ(resp.Status, auth::Status::StatusOK);
  EXPECT_EQ(resp.TFAMethod, "");
  EXPECT_EQ(resp.UserInfo, (auth::UserInfo{.Email = "alice@example.com", .Shard = "2", .Groups = {"users", "staff"}}));
  ASSERT_FALSE(log_.empty());
  // The line is present by now because the attempt is logged before its answer is sent.
  EXPECT_EQ(log_.back(), "auth: user=\"alice\" service=\"login\" client=192.0.2.10: ok");
}

TEST_F(DemoAuthServerTest, PasswordThenTOTP) {
  // A right password without a code must name the missing factor but give away no user data yet.
  auth::Response first = Authenticate("bob", "secret %s 100%");
  EXPECT_EQ(first.Status, auth::Status::StatusInsufficientCredentials);
  EXPECT_EQ(first.TFAMethod, "otp");
  EXPECT_FALSE(first.UserInfo.has_value());

  auth::Response second = Authenticate("bob", "secret %s 100%", HOTP(kRFCKey, kNow / 30));
  EXPECT_EQ(second.Status, auth::Status::StatusOK);
  EXPECT_EQ(second.UserInfo, (auth::UserInfo{"", "", {"users"}}));

  // The same code again is a replay.
  auth::Response replay = Authenticate("bob", "secret %s 100%", HOTP(kRFCKey, kNow / 30));
  EXPECT_EQ(replay.Status, auth::Status::StatusError);
  EXPECT_FALSE(replay.UserInfo.has_value());
}

TEST_F(DemoAuthServerTest, Refusals) {
  // The first pair lacks only the final percent sign of the password, and the second has the right
  // password for a user who does not exist. Both must look the same to the client.
  for (auto [user, password] : {std::pair{"alice", "secret %s 100"}, {"mallory", "secret %s 100%"}}) {
    SCOPED_TRACE(user);
    auth::Response resp = Authenticate(user, password);
    EXPECT_EQ(resp.Status, auth::Status::StatusError);
    EXPECT_FALSE(resp.UserInfo.has_value());
  }
  // A wrong code for a user with a second factor.
  EXPECT_EQ(Authenticate("bob", "secret %s 100%", "000000").Status, auth::Status::StatusError);
}

TEST_F(DemoAuthServerTest, SeveralRequestsOnOneConnection) {
  int fd = DialUnix(path_);
  ASSERT_GE(fd, 0);
  std::string request = "auth " + auth::DefaultCodec().Encode(
                                      auth::FlatMap{{"service", "login"}, {"username", "alice"}, {"password", "nope"}});
  // Both requests go out in one send, one ended by CRLF and one by LF, so the server has to find
  // two lines in the same buffer. The wrong password makes each answer an error, yet the second is
  // still served: a refusal does not end the connection.
  std::string two = request + "\r\n" + request + "\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  EXPECT_EQ(ReadLines(fd, 2), "2fa_method=\"\" status=\"error\"\n2fa_method=\"\" status=\"error\"\n");
  ::close(fd);
}

TEST_F(DemoAuthServerTest, MalformedLineClosesOnlyThatConnection) {
  const std::vector<std::string> bad = {
      "auth password=\"x\n",     // unclosed quote
      "auth username=a!b\n",     // not Base64
      "login username=\"a\"\n",  // not the auth command
      "\n",
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    // Opened before the bad line is sent, so its later success shows that the failure did not
    // reach a connection that already existed.
    int other = DialUnix(path_);
    int fd = DialUnix(path_);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    std::string then_more = line + "auth username=\"alice\"\n";
    ASSERT_EQ(::send(fd, then_more.data(), then_more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(then_more.size()));
    // One error answer, then the end of the stream: the line after the bad
    // one is never answered.
    EXPECT_EQ(ReadLines(fd, 2), "2fa_method=\"\" status=\"error\"\n");
    ::close(fd);

    // The other connection still works.
    std::string ok = "auth " +
                     auth::DefaultCodec().Encode(auth::FlatMap{{"username", "alice"}, {"password", "secret %s 100%"}}) +
                     "\n";
    ASSERT_EQ(::send(other, ok.data(), ok.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ok.size()));
    std::string answer = ReadLines(other, 1);
    // The field may stand first or after a space; accepting it only there keeps a longer field
    // name that ends in status from matching.
    EXPECT_TRUE(answer.starts_with("status=\"ok\"") || answer.find(" status=\"ok\"") != std::string::npos) << answer;
    ::close(other);
  }
  // This word starts the accepted password, so finding it would mean that a request or its
  // password had reached the log.
  for (const auto& line : log_) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DemoAuthServerTest, ManyClientsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector of bool packs neighbours into shared words, so the
  // same writes would be a data race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auth::Request req;
      req.Username = "alice";
      req.Password = i % 2 ? "wrong" : "secret %s 100%";
      auto resp = auth::client::AuthenticateBlocking(*client_, Context::Background(), req);
      ok[i] = resp && resp->Status == auth::Status::StatusOK;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], i % 2 ? 0 : 1) << i;
}

TEST_F(DemoAuthServerTest, SocketFile) {
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A socket in use is left alone, a stale one is replaced, and a file that
  // is not a socket is never touched.
  EXPECT_FALSE(Server::Listen(path_, *authenticator_, auth::DefaultCodec()).has_value());
  // The refused Listen must not have unlinked the path: a new client still reaches the first
  // server.
  EXPECT_EQ(Authenticate("alice", "secret %s 100%").Status, auth::Status::StatusOK);
  server_->Shutdown();
  serving_.join();
  std::string stale = dir_ + "/stale";
  {
    // Binding creates the file and closing leaves it behind. As nobody listens on it, Listen's
    // probe is refused and the file counts as stale.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto replaced = Server::Listen(stale, *authenticator_, auth::DefaultCodec());
  EXPECT_TRUE(replaced.has_value()) << replaced.error().message();
  // Serve never ran on this server, so its destructor has no connections to wait for and goes
  // straight on to removing the file.
  replaced->reset();
  EXPECT_FALSE(std::filesystem::exists(stale));

  std::string regular = dir_ + "/users.yml";
  EXPECT_FALSE(Server::Listen(regular, *authenticator_, auth::DefaultCodec()).has_value());
  EXPECT_TRUE(std::filesystem::exists(regular));

  // Shutdown and join alone leave the socket file in place; it goes with the server object.
  // TearDown then finds no server and no joinable thread.
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace sso::demoauth
