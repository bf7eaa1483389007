// The security-key step over HTTP against the built server and the demo
// auth server: the password is answered with the key step, whose signed
// answer logs the user in; a replayed answer is refused with the same
// challenge offered again; and the demo auth server will not serve keys
// without the origin it must check them against.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/core/base64.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"
#include "tools/sso-demo-auth/keys.h"
#include "tools/sso-demo-auth/keys_testing.h"

namespace sso::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kLoginHost[] = "login.example.com";
constexpr char kOrigin[] = "https://login.example.com";
constexpr char kHome[] = "/sso/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N1";

std::string B64(std::string_view raw) { return platform::Base64Encode(raw, platform::Base64::kRawURL); }

// The challenge of the sign request the key step's page embeds.
std::string ChallengeOf(const std::string& page) {
  static const std::regex kChallenge(
      R"(challenge(?:"|&quot;|&#34;|&#x22;)\s*:\s*(?:"|&quot;|&#34;|&#x22;)([A-Za-z0-9_-]+))");
  std::smatch m;
  return std::regex_search(page, m, kChallenge) ? m[1].str() : "";
}

class KeyLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSigningKeys(dir_);
    auto users =
        WriteTestUsers(dir_, SSO_DEMO_AUTH_PATH,
                       "    keys:\n      - version: U2F_V2\n        key_handle: " + B64("alice-key") +
                           "\n        public_key: " + B64(key_.Point()) + "\n        app_id: " + kOrigin + "\n");
    ASSERT_TRUE(users) << users.error().message();
    dir_.WriteFile("server.yml", "secret_key_file: " + dir_.Path("secret.key") +
                                     "\npublic_key_file: " + dir_.Path("public.key") +
                                     "\ndomain: example.com\nallowed_services: ['^app\\.example\\.com/$']\n"
                                     "auth_service: sso\nurl_path_prefix: /sso/\nu2f_app_id: " +
                                     kOrigin +
                                     "\nsession_secrets: [0123456789abcdef0123456789abcdef, "
                                     "fedcba9876543210fedcba9876543210]\ncsrf_secret: a csrf secret for the test\n");
    auto auth = StartDemoAuth(dir_, SSO_DEMO_AUTH_PATH, {"-origin", kOrigin});
    ASSERT_TRUE(auth) << auth.error().message();
    auth_ = std::move(*auth);

    auto started = StartLoginServer(dir_, SSO_SERVER_PATH, dir_.Path("auth.sock"), kLoginHost);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(started->process);
    port_ = started->port;
  }

  // Goes from the home page through the password; gives the key step's page.
  std::string PasswordStep(Browser& browser) {
    auto start = browser.Do("GET", kHome);
    EXPECT_TRUE(start && start->status == 302);
    if (!start) return "";
    auto page = browser.Do("GET", start->Header("location"));
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return "";
    auto key_page = browser.Do("POST", "/sso/login",
                               "username=alice&password=correct+horse&csrf_token=" + FormEscape(CSRFToken(page->body)));
    EXPECT_TRUE(key_page && key_page->status == 200);
    if (!key_page) return "";
    EXPECT_THAT(key_page->body, HasSubstr("id=\"u2fForm\""));
    EXPECT_THAT(key_page->body, HasSubstr("/static/js/u2f.js"));
    return key_page->body;
  }

  // The answer of alice's key through WebAuthn's appid extension, as
  // u2f.js posts it.
  std::string Answer(const std::string& challenge, uint32_t counter) {
    std::string client =
        nlohmann::json{{"type", "webauthn.get"}, {"challenge", challenge}, {"origin", kOrigin}, {"crossOrigin", false}}
            .dump();
    std::string head = {'\x01', static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                        static_cast<char>(counter >> 8), static_cast<char>(counter)};
    std::string sig = key_.Sign(demoauth::Sha256(kOrigin) + head + demoauth::Sha256(client));
    return nlohmann::json{
        {"keyHandle", B64("alice-key")}, {"signatureData", B64(head + sig)}, {"clientData", B64(client)}}
        .dump();
  }

  std::optional<Response> Send(Browser& browser, const std::string& page, const std::string& answer) {
    return browser.Do("POST", "/sso/login",
                      "u2f_response=" + FormEscape(answer) + "&csrf_token=" + FormEscape(CSRFToken(page)));
  }

  TempDir dir_;
  demoauth::testing::SoftKey key_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> auth_;
  std::unique_ptr<Process> server_;
};

TEST_F(KeyLogin, PasswordThenKeyAndReplayRefused) {
  Browser browser(port_, kLoginHost);
  std::string page = PasswordStep(browser);
  std::string challenge = ChallengeOf(page);
  ASSERT_EQ(challenge.size(), 43u) << page;
  const std::string answer = Answer(challenge, 1);
  auto done = Send(browser, page, answer);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302) << done->body << auth_->Stderr();
  EXPECT_EQ(done->Header("location"), kHome);
  EXPECT_TRUE(browser.Has("_auth"));
  EXPECT_TRUE(auth_->WaitForStderr("user=\"alice\" service=\"sso\" client=127.0.0.1: ok (key)")) << auth_->Stderr();
  auto ticket = browser.Do("GET", kHome);
  ASSERT_TRUE(ticket);
  EXPECT_THAT(ticket->Header("location"), StartsWith("https://app.example.com/sso_login?"));

  // Another browser with the same password: a fresh challenge, and the
  // recorded answer does not pass it. The page offers its challenge again,
  // which the key then answers.
  Browser other(port_, kLoginHost);
  std::string other_page = PasswordStep(other);
  std::string other_challenge = ChallengeOf(other_page);
  ASSERT_FALSE(other_challenge.empty());
  EXPECT_NE(other_challenge, challenge);
  auto replayed = Send(other, other_page, answer);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->status, 200);
  EXPECT_THAT(replayed->body, HasSubstr("Authentication failed."));
  EXPECT_EQ(ChallengeOf(replayed->body), other_challenge);
  EXPECT_FALSE(other.Has("_auth"));
  EXPECT_TRUE(auth_->WaitForStderr("error (key: unknown, used or expired challenge)"));
  // The counter went back: refused too.
  auto cloned = Send(other, replayed->body, Answer(other_challenge, 1));
  ASSERT_TRUE(cloned);
  EXPECT_THAT(cloned->body, HasSubstr("Authentication failed."));
  EXPECT_TRUE(auth_->WaitForStderr("error (key: counter did not grow (cloned key?))"));
  auto good = Send(other, cloned->body, Answer(other_challenge, 2));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 302) << good->body;
}

// Without the login server's origin the demo auth server could check no
// key's answer: it refuses to start rather than refuse every key login.
TEST(DemoAuthKeys, RefusesToStartWithoutTheOrigin) {
  TempDir dir;
  demoauth::testing::SoftKey key;
  ASSERT_TRUE(WriteTestUsers(dir, SSO_DEMO_AUTH_PATH,
                             "    keys:\n      - version: U2F_V2\n        key_handle: a2V5\n        public_key: " +
                                 B64(key.Point()) + "\n        app_id: https://login.example.com\n"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "users with security keys, and the registration page, need -origin"},
      {{"-origin", "http://login.example.com"}, "-origin must be an origin, https://host[:port]"},
      {{"-origin", "https://login.example.com/path"}, "-origin must be an origin, https://host[:port]"},
      {{"-origin", kOrigin, "-register-addr", "127.0.0.1:0"},
       "-register-addr needs -keys, the file that keeps registered keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ProcessOptions options;
    options.args = {"-socket", dir.Path("auth.sock"), "-users", dir.Path("users.yml")};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    auto p = Process::Start(SSO_DEMO_AUTH_PATH, options);
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(2)) << (*p)->Stderr();
    EXPECT_THAT((*p)->Stderr(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace sso::integration
