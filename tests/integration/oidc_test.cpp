// sso-oidc between an application (this test, speaking OpenID Connect over
// HTTP) and the built login server with the demo auth server: the code
// flow with PKCE through a real login, the tokens, /userinfo, logout, and
// the provider's start-up and serving frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "oidc/client_secret.h"
#include "oidc/jwt.h"
#include "oidc/signing_keys.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kClientSecret[] = "the application's client secret";
constexpr char kVerifier[] = "a-pkce-verifier-of-the-application-0123456789";

std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  return url.substr(url.find('/', scheme + 3));
}

std::string Challenge(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string Base64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

class OidcProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    WriteSigningKeys(dir_);
    auto users = WriteTestUsers(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(users) << users.error().message();
    for (uint16_t* port : {&login_port_, &oidc_port_}) {
      auto picked = PickFreePort();
      ASSERT_TRUE(picked) << picked.error().message();
      *port = *picked;
    }
    // The provider's public URL names its own port: this test talks plain
    // HTTP to it where a TLS proxy would stand.
    issuer_ = "https://localhost:" + std::to_string(oidc_port_);
    dir_.WriteFile("server.yml",
                   "secret_key_file: " + dir_.Path("secret.key") + "\npublic_key_file: " + dir_.Path("public.key") +
                       "\ndomain: example.com\nallowed_services: ['^localhost:" + std::to_string(oidc_port_) +
                       "/$']\nauth_service: sso\nurl_path_prefix: /sso/\n"
                       "session_secrets: [0123456789abcdef0123456789abcdef, fedcba9876543210fedcba9876543210]\n"
                       "csrf_secret: a csrf secret for the test\n");
    auto key = oidc::JwsKey::Generate(oidc::JwsAlgorithm::kES256);
    ASSERT_TRUE(key);
    dir_.WriteFile("signing.pem", *key->PrivatePem(), 0600);
    keys_ = std::make_unique<oidc::SigningKeys>(*oidc::SigningKeys::Load({dir_.Path("signing.pem")}));
    dir_.WriteFile("oidc.yml", "listen: 127.0.0.1:" + std::to_string(oidc_port_) + "\nissuer: " + issuer_ +
                                   "\nlogin_url: http://127.0.0.1:" + std::to_string(login_port_) +
                                   "/sso/\npublic_key_file: " + dir_.Path("public.key") +
                                   "\ndomain: example.com\nstate_dir: " + dir_.Path("oidc-state") +
                                   "\nsigning_key_files: [" + dir_.Path("signing.pem") +
                                   "]\nclients:\n  - client_id: wiki\n    secret_hash: \"" +
                                   *oidc::HashClientSecret(kClientSecret) +
                                   "\"\n    redirect_uris: [https://wiki.example.com/cb]\n"
                                   "    post_logout_redirect_uris: [https://wiki.example.com/bye]\n"
                                   "    groups: [dev]\n");

    auto auth = StartDemoAuth(dir_, SSO_DEMO_AUTH_PATH);
    ASSERT_TRUE(auth) << auth.error().message();
    auth_ = std::move(*auth);
    ProcessOptions server_options;
    server_options.args = {"-addr",        "127.0.0.1:" + std::to_string(login_port_),
                           "-config",      dir_.Path("server.yml"),
                           "-auth-socket", dir_.Path("auth.sock")};
    auto server = Process::Start(SSO_SERVER_PATH, server_options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ProcessOptions oidc_options;
    oidc_options.args = {"-config", dir_.Path("oidc.yml")};
    auto oidc = Process::Start(SSO_OIDC_PATH, oidc_options);
    ASSERT_TRUE(oidc) << oidc.error().message();
    oidc_ = std::move(*oidc);
    Browser probe;
    auto healthy = [&](uint16_t port) {
      return [&probe, port] {
        auto r = probe.Do(port, "GET", "/health");
        return r && r->status == 200;
      };
    };
    ASSERT_TRUE(server_->WaitUntil(healthy(login_port_))) << server_->Stderr();
    ASSERT_TRUE(oidc_->WaitUntil(healthy(oidc_port_))) << oidc_->Stderr();
  }

  // The browser's way from /authorize to the application's redirect URI:
  // the login server's home page, its login (password, then one-time
  // password), and the provider's sso_login. Returns the final Location.
  std::string SignIn(Browser& browser, const std::string& state) {
    auto start = browser.Do(
        oidc_port_, "GET",
        "/authorize?response_type=code&client_id=wiki&redirect_uri=" + FormEscape("https://wiki.example.com/cb") +
            "&scope=openid+profile+groups&state=" + state + "&nonce=n-" + state +
            "&code_challenge=" + Challenge(kVerifier) + "&code_challenge_method=S256");
    EXPECT_TRUE(start && start->status == 302) << (start ? start->body : "") << oidc_->Stderr();
    if (!start) return "";
    const std::string home = start->Header("location");
    EXPECT_THAT(home, StartsWith("http://127.0.0.1:" + std::to_string(login_port_) + "/sso/?"));
    EXPECT_EQ(QueryParam(home, "s"), "localhost:" + std::to_string(oidc_port_) + "/");
    EXPECT_EQ(QueryParam(home, "g"), "dev");
    auto first = browser.Do(login_port_, "GET", PathOf(home));
    EXPECT_TRUE(first && first->status == 302);
    if (!first) return "";
    std::string callback = first->Header("location");
    if (callback.starts_with("/sso/login")) {
      auto page = browser.Do(login_port_, "GET", callback);
      auto otp_page = browser.Do(
          login_port_, "POST", "/sso/login",
          "username=alice&password=correct+horse&csrf_token=" + FormEscape(CSRFToken(page ? page->body : "")));
      EXPECT_TRUE(otp_page && otp_page->status == 200);
      auto done = browser.Do(
          login_port_, "POST", "/sso/login",
          "otp=" + TOTP(std::time(nullptr)) + "&csrf_token=" + FormEscape(CSRFToken(otp_page ? otp_page->body : "")));
      EXPECT_TRUE(done && done->status == 302) << server_->Stderr();
      auto issued = browser.Do(login_port_, "GET", PathOf(home));
      EXPECT_TRUE(issued && issued->status == 302);
      callback = issued ? issued->Header("location") : "";
    }
    EXPECT_THAT(callback, StartsWith(issuer_ + "/sso_login?"));
    auto back = browser.Do(oidc_port_, "GET", PathOf(callback));
    EXPECT_TRUE(back && back->status == 302) << (back ? back->body : "") << oidc_->Stderr();
    return back ? back->Header("location") : "";
  }

  std::optional<Response> Token(Browser& browser, const std::string& code) {
    return browser.Do(oidc_port_, "POST", "/token",
                      "grant_type=authorization_code&code=" + FormEscape(code) +
                          "&redirect_uri=" + FormEscape("https://wiki.example.com/cb") + "&code_verifier=" + kVerifier,
                      {{"Authorization", "Basic " + Base64(std::string("wiki:") + FormEscape(kClientSecret))}});
  }

  testsupport::TempDir dir_;
  uint16_t login_port_ = 0, oidc_port_ = 0;
  std::string issuer_;
  std::unique_ptr<oidc::SigningKeys> keys_;
  std::unique_ptr<Process> auth_, server_, oidc_;
};

TEST_F(OidcProvider, CodeFlowThroughTheLoginServer) {
  Browser browser;
  auto discovery = browser.Do(oidc_port_, "GET", "/.well-known/openid-configuration");
  ASSERT_TRUE(discovery && discovery->status == 200);
  EXPECT_EQ(json::parse(discovery->body)["token_endpoint"], issuer_ + "/token");

  const std::string answer = SignIn(browser, "s1");
  ASSERT_THAT(answer, StartsWith("https://wiki.example.com/cb?"));
  EXPECT_EQ(QueryParam(answer, "state"), "s1");
  EXPECT_EQ(QueryParam(answer, "iss"), issuer_);
  const std::string code = QueryParam(answer, "code");

  auto tokens = Token(browser, code);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->status, 200) << tokens->body << oidc_->Stderr();
  json body = json::parse(tokens->body);
  auto claims = keys_->Verify(body["id_token"].get<std::string>());
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["iss"], issuer_);
  EXPECT_EQ((*claims)["sub"], "alice");
  EXPECT_EQ((*claims)["aud"], "wiki");
  EXPECT_EQ((*claims)["nonce"], "n-s1");
  EXPECT_EQ((*claims)["groups"], json({"dev"})) << "the login server kept only the groups asked for";

  auto info = browser.Do(oidc_port_, "GET", "/userinfo", "",
                         {{"Authorization", "Bearer " + body["access_token"].get<std::string>()}});
  ASSERT_TRUE(info && info->status == 200) << (info ? info->body : "");
  EXPECT_EQ(json::parse(info->body), json({{"sub", "alice"}, {"preferred_username", "alice"}, {"groups", {"dev"}}}));

  // The code is spent; a second login needs no password and gives another.
  auto again = Token(browser, code);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_THAT(again->body, HasSubstr("invalid_grant"));
  const std::string second = SignIn(browser, "s2");
  EXPECT_EQ(QueryParam(second, "state"), "s2");
  EXPECT_NE(QueryParam(second, "code"), code);

  auto logout = browser.Do(oidc_port_, "GET",
                           "/end_session?id_token_hint=" + body["id_token"].get<std::string>() +
                               "&post_logout_redirect_uri=" + FormEscape("https://wiki.example.com/bye"));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 302);
  EXPECT_EQ(logout->Header("location"), "http://127.0.0.1:" + std::to_string(login_port_) + "/sso/logout");

  auto metrics = browser.Do(oidc_port_, "GET", "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_THAT(metrics->body, HasSubstr("http_requests_total"));
  EXPECT_THAT(metrics->body, HasSubstr("sso_oidc_codes_issued_total 2"));
  EXPECT_THAT(metrics->body, HasSubstr("sso_oidc_token_requests_total{outcome=\"invalid_grant\"} 1"));
  ExitStatus stopped = oidc_->Stop();
  EXPECT_TRUE(stopped.Exited(0)) << stopped.String() << oidc_->Stderr();
  EXPECT_THAT(oidc_->Stderr(), HasSubstr("code issued user=alice client=wiki"));
  EXPECT_THAT(oidc_->Stderr(), ::testing::Not(HasSubstr(kClientSecret)));
}

// Replicas share the configuration, the secrets file and the signing keys,
// and nothing else: a code from one is exchanged at another, and the list
// of used codes is each replica's own (see the README on what that allows).
TEST_F(OidcProvider, ReplicasServeEachOthersCodesAndTokens) {
  auto picked = PickFreePort();
  ASSERT_TRUE(picked);
  const uint16_t other_port = *picked;
  std::string config = dir_.Path("oidc.yml");
  std::string text;
  {
    std::ifstream in(config);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string listen = "listen: 127.0.0.1:" + std::to_string(oidc_port_);
  ASSERT_NE(text.find(listen), std::string::npos);
  text.replace(text.find(listen), listen.size(), "listen: 127.0.0.1:" + std::to_string(other_port));
  dir_.WriteFile("replica.yml", text);
  ProcessOptions options;
  options.args = {"-config", dir_.Path("replica.yml")};
  auto started = Process::Start(SSO_OIDC_PATH, options);
  ASSERT_TRUE(started);
  std::unique_ptr<Process> replica = std::move(*started);
  Browser probe;
  ASSERT_TRUE(replica->WaitUntil([&] {
    auto r = probe.Do(other_port, "GET", "/health");
    return r && r->status == 200;
  })) << replica->Stderr();

  Browser browser;
  const std::string code = QueryParam(SignIn(browser, "r1"), "code");
  ASSERT_FALSE(code.empty());
  const uint16_t first = oidc_port_;
  oidc_port_ = other_port;  // Token() asks this replica now
  auto tokens = Token(browser, code);
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->status, 200) << tokens->body << replica->Stderr();
  const std::string access = json::parse(tokens->body)["access_token"];
  auto again = Token(browser, code);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400) << "this replica has seen the code";
  oidc_port_ = first;
  auto elsewhere = Token(browser, code);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 200) << "the other has not: the replay the README describes, bounded by the secret and "
                                       "the PKCE verifier this test holds";
  auto info = browser.Do(first, "GET", "/userinfo", "", {{"Authorization", "Bearer " + access}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200) << "an access token of one replica is good at another";
  EXPECT_TRUE(replica->Stop().Exited(0));
}

// A signing key file that group or others may read is refused at start,
// naming the file and its mode and showing nothing of the key; the same
// file made 0600 serves.
TEST(OidcStartup, RefusesASigningKeyOthersCanRead) {
  testsupport::TempDir dir;
  auto port = PickFreePort();
  ASSERT_TRUE(port) << port.error().message();
  const std::string pem = *oidc::JwsKey::Generate(oidc::JwsAlgorithm::kES256)->PrivatePem();
  const std::string key_file = dir.WriteFile("signing.pem", pem, 0644);
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  dir.WriteFile("public.key", std::string(32, 'p'));
  dir.WriteFile("oidc.yml", "listen: 127.0.0.1:" + std::to_string(*port) +
                                "\nissuer: https://oidc.example.com\nlogin_url: https://login.example.com/\n"
                                "public_key_file: " +
                                dir.Path("public.key") + "\ndomain: example.com\nstate_dir: " + dir.Path("state") +
                                "\nsigning_key_files: [" + key_file +
                                "]\nclients:\n  - client_id: spa\n    public: true\n"
                                "    redirect_uris: [https://spa.example.com/]\n");
  ProcessOptions options;
  options.args = {"-config", dir.Path("oidc.yml")};
  auto refused = Process::Start(SSO_OIDC_PATH, options);
  ASSERT_TRUE(refused);
  auto status = (*refused)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(1)) << status->String();
  const std::string err = (*refused)->Stderr();
  EXPECT_THAT(err, HasSubstr("read " + key_file + ": mode 0644: file open to group or others"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr(pem.substr(28, 40))));

  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  auto served = Process::Start(SSO_OIDC_PATH, options);
  ASSERT_TRUE(served);
  Browser probe;
  EXPECT_TRUE((*served)->WaitUntil([&] {
    auto r = probe.Do(*port, "GET", "/health");
    return r && r->status == 200;
  })) << (*served)->Stderr();
  EXPECT_TRUE((*served)->Stop().Exited(0));
}

TEST(OidcStartup, RefusesABadConfigurationNamingIt) {
  testsupport::TempDir dir;
  dir.WriteFile("oidc.yml", "issuer: http://insecure.example.com\n");
  ProcessOptions options;
  options.args = {"-config", dir.Path("oidc.yml")};
  auto oidc = Process::Start(SSO_OIDC_PATH, options);
  ASSERT_TRUE(oidc);
  auto status = (*oidc)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Exited(1)) << status->String();
  EXPECT_THAT((*oidc)->Stderr(), HasSubstr("oidc.yml: yaml: line 1: invalid value for key issuer: not an https URL"));
}

}  // namespace
}  // namespace sso::integration
