// The built server with an auth server that accepts and never answers: a
// browser that gives up on its login must end the login request, so that a
// hung auth server cannot pile up requests (and threads) behind it.
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/net.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kHost[] = "login.example.com";

class HungAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    WriteMinimalServerConfig(dir_);
    auto started = StartLoginServer(dir_, SSO_SERVER_PATH, auth_.path(), kHost);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(started->process);
    port_ = started->port;
  }

  // The login page's cookies and form token, as a browser has them before
  // it posts its password.
  std::pair<std::string, std::string> OpenLoginPage() {
    Browser browser(port_, kHost);
    auto start = browser.Do("GET", "/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N");
    EXPECT_TRUE(start && start->status == 302);
    if (!start) return {};
    const std::string login = start->Header("location");
    EXPECT_THAT(login, StartsWith("/login?"));
    auto page = browser.Do("GET", login);
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return {};
    return {browser.CookieHeader(), CSRFToken(page->body)};
  }

  std::string Metrics() {
    Browser b(port_, kHost);
    auto r = b.Do("GET", "/metrics");
    return r && r->status == 200 ? r->body : "";
  }

  TempDir dir_;
  testsupport::UnixListener auth_{dir_.Path("auth.sock")};
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

// The user-agent expressions are built after the socket listens; a login
// that comes right away still sends the auth server the browser and the
// operating system its agent names.
TEST_F(HungAuth, ALoginRightAfterStartGetsTheDeviceDescription) {
  ASSERT_TRUE(auth_.ok());
  std::promise<std::string> request;
  auth_.ServeOne([&](int fd) { request.set_value(testsupport::ReadUntil(fd, "\r\n")); });

  auto [cookies, csrf] = OpenLoginPage();
  const std::string body = "username=alice&password=hunter2-pw&csrf_token=" + FormEscape(csrf);
  int fd = testsupport::DialTCP(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(
      fd, std::string("POST /login HTTP/1.1\r\nHost: ") + kHost +
              "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " +
              cookies + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto line = request.get_future();
  ASSERT_EQ(line.wait_for(kDefaultTimeout), std::future_status::ready) << server_->Stderr();
  const std::string sent = line.get();
  EXPECT_THAT(sent, HasSubstr("device.browser=\"Chrome\""));
  EXPECT_THAT(sent, HasSubstr("device.os=\"Windows\""));
  ::close(fd);
}

TEST_F(HungAuth, BrowserLeavingEndsTheLogin) {
  ASSERT_TRUE(auth_.ok());
  std::promise<void> asked;
  std::promise<bool> hung_up;
  auth_.ServeOne([&](int fd) {
    testsupport::ReadUntil(fd, "\r\n");
    asked.set_value();
    hung_up.set_value(testsupport::WaitForEOF(fd));
  });

  auto [cookies, csrf] = OpenLoginPage();
  const std::string body = "username=alice&password=hunter2-pw&csrf_token=" + FormEscape(csrf);
  int fd = testsupport::DialTCP(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, std::string("POST /login HTTP/1.1\r\nHost: ") + kHost +
                                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " + cookies +
                                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto asked_future = asked.get_future();
  ASSERT_EQ(asked_future.wait_for(kDefaultTimeout), std::future_status::ready) << server_->Stderr();
  EXPECT_THAT(Metrics(), HasSubstr("\nhttp_requests_inflight 1\n"));

  ::close(fd);
  // The auth call returned: the server closed its end of the auth
  // connection, and the login handler ended with the context's error.
  auto hung_up_future = hung_up.get_future();
  ASSERT_EQ(hung_up_future.wait_for(kDefaultTimeout), std::future_status::ready);
  EXPECT_TRUE(hung_up_future.get());
  EXPECT_TRUE(server_->WaitForStderr("login error: context canceled")) << server_->Stderr();
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  std::string metrics;
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = Metrics();
    if (metrics.find("\nhttp_requests_inflight 0\n") != std::string::npos) break;
  }
  EXPECT_THAT(metrics, HasSubstr("\nhttp_requests_inflight 0\n"));
  EXPECT_EQ(server_->Stderr().find("hunter2"), std::string::npos);
  EXPECT_TRUE(server_->Stop().Exited(0)) << server_->Stderr();
}

// More logins held by a silent auth server than the blocking pool's threads
// and queue together (32 + 256), and than the 256 threads the server once
// ran handlers on: none of them holds a thread, so a static file and a
// ticket are still served meanwhile, and each held login ends when its
// browser leaves.
TEST_F(HungAuth, HeldLoginsDelayNoOtherRoute) {
  constexpr int kHeld = 300;
  ASSERT_TRUE(auth_.ok());
  // One login the auth server answers, for a session that gets tickets.
  auth_.ServeOne([](int fd) {
    testsupport::ReadUntil(fd, "\r\n");
    testsupport::SendAll(fd, "status=\"ok\"\n");
  });
  constexpr char kHome[] = "/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N";
  Browser browser(port_, kHost);
  auto start = browser.Do("GET", kHome);
  ASSERT_TRUE(start && start->status == 302);
  auto page = browser.Do("GET", start->Header("location"));
  ASSERT_TRUE(page && page->status == 200);
  auto done =
      browser.Do("POST", "/login", "username=alice&password=pw&csrf_token=" + FormEscape(CSRFToken(page->body)));
  ASSERT_TRUE(done && done->status == 302) << server_->Stderr();
  ASSERT_TRUE(browser.Has("_auth"));

  // Then the auth server takes every attempt and answers none.
  std::promise<void> all_asked;
  std::promise<int> hung_up;
  auth_.Serve(kHeld, [&](std::vector<int> fds) {
    for (int fd : fds) testsupport::ReadUntil(fd, "\r\n");
    all_asked.set_value();
    int ended = 0;
    for (int fd : fds) ended += testsupport::WaitForEOF(fd) ? 1 : 0;
    hung_up.set_value(ended);
  });
  auto [cookies, csrf] = OpenLoginPage();
  const std::string body = "username=bob&password=hunter2-pw&csrf_token=" + FormEscape(csrf);
  const std::string post = std::string("POST /login HTTP/1.1\r\nHost: ") + kHost +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nCookie: " + cookies +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = testsupport::DialTCP(port_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(testsupport::SendAll(fd, post));
  }
  auto asked = all_asked.get_future();
  ASSERT_EQ(asked.wait_for(kDefaultTimeout), std::future_status::ready) << server_->Stderr();
  EXPECT_THAT(Metrics(), HasSubstr("\nhttp_requests_inflight " + std::to_string(kHeld) + "\n"));

  Browser anonymous(port_, kHost);
  auto css = anonymous.Do("GET", "/static/css/signin.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  auto ticket = browser.Do("GET", kHome);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->status, 302);
  EXPECT_THAT(ticket->Header("location"), StartsWith("https://app.example.com/sso_login?d="));
  EXPECT_THAT(ticket->Header("location"), HasSubstr("&t="));

  for (int fd : held) ::close(fd);
  auto ended = hung_up.get_future();
  ASSERT_EQ(ended.wait_for(kDefaultTimeout), std::future_status::ready);
  EXPECT_EQ(ended.get(), kHeld);
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  std::string metrics;
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = Metrics();
    if (metrics.find("\nhttp_requests_inflight 0\n") != std::string::npos) break;
  }
  EXPECT_THAT(metrics, HasSubstr("\nhttp_requests_inflight 0\n"));
  EXPECT_TRUE(server_->Stop().Exited(0)) << server_->Stderr();
}

}  // namespace
}  // namespace sso::integration
