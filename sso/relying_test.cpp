#include "sso/relying.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace sso {
namespace {

using platform::http::CookieValue;
using platform::http::NewRequest;
using platform::http::ParseQuery;
using platform::http::QueryEscape;
using platform::http::ResponseRecorder;

constexpr char kService[] = "localhost:8443/app/";
constexpr char kLogin[] = "https://login.test:8440/sso/";
constexpr char kNonceCookie[] = "app_nonce";

class RelyingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    signer_ = std::move(*NewSigner(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
    public_key_.assign(reinterpret_cast<char*>(pk), sizeof pk);
  }

  RelyingService Make(std::optional<std::vector<std::string>> groups = std::nullopt) {
    auto validator = NewValidator(public_key_, "demo", clock_);
    auto made = RelyingService::New({kService, kLogin, std::move(groups), kNonceCookie}, std::move(*validator));
    EXPECT_TRUE(made) << platform::ErrorOf(made).String();
    return std::move(*made);
  }

  std::string Sign(const Ticket& t) { return *signer_->Sign(t); }
  Ticket MakeTicket(const std::string& nonce, std::vector<std::string> groups = {"users", "admins"}) {
    return NewTicket("alice", kService, "demo", nonce, std::move(groups), std::chrono::seconds(300), clock_);
  }

  platform::FakeClock clock_;
  std::unique_ptr<Signer> signer_;
  std::string public_key_;
};

TEST_F(RelyingServiceTest, StartLoginSendsTheBrowserWithAFreshNonce) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> groups;
    const char* g;  // nullptr: no "g"
  } cases[] = {
      {"no groups", std::nullopt, nullptr},
      {"groups", std::vector<std::string>{"admins", "", "ops"}, "admins,ops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelyingService service = Make(c.groups);
    std::string nonces[2];
    for (std::string& nonce : nonces) {
      ResponseRecorder w;
      auto r = NewRequest("GET", "/app/page?x=1");
      service.StartLogin(w, r, "https://localhost:8443/app/page?x=1");
      ASSERT_EQ(w.Code(), 302);
      std::string location = w.ResultHeader().Get("Location");
      ASSERT_TRUE(location.starts_with(std::string(kLogin) + "?d=")) << location;
      auto query = ParseQuery(location.substr(location.find('?') + 1));
      EXPECT_EQ(query.find("s")->second, kService);
      EXPECT_EQ(query.find("d")->second, "https://localhost:8443/app/page?x=1");
      EXPECT_EQ(query.count("g"), c.g ? 1u : 0u);
      if (c.g) {
        EXPECT_EQ(query.find("g")->second, c.g);
      }
      // Sorted by name, as the login server's own URLs are.
      EXPECT_LT(location.find("d="), location.find("n="));
      EXPECT_LT(location.find("n="), location.find("s="));
      std::string cookie = w.SetCookie(kNonceCookie);
      EXPECT_EQ(cookie, std::string(kNonceCookie) + "=" + query.find("n")->second +
                            "; Path=/app/; Max-Age=600; HttpOnly; Secure; SameSite=Lax");
      nonce = query.find("n")->second;
      EXPECT_GE(nonce.size(), 24u);
    }
    EXPECT_NE(nonces[0], nonces[1]);
  }
}

// Every refusal is answered, names its cause, and ends the login in
// progress; only a good ticket leaves the answer to the caller.
TEST_F(RelyingServiceTest, FinishLoginChecksTheTicketAgainstTheNonce) {
  RelyingService service = Make(std::vector<std::string>{"admins", "ops"});
  const std::string nonce = "the-nonce";
  Ticket other_service = MakeTicket(nonce);
  other_service.Service = "localhost:8444/wiki/";
  Ticket expired = MakeTicket(nonce);
  expired.Expires = std::chrono::floor<std::chrono::seconds>(clock_.Now()) - std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string method;
    std::string cookie;
    std::string ticket;
    int status;  // 0: nothing written
    platform::Error error;
    std::string body_prefix;
    bool nonce_deleted;
  };
  const std::string with_nonce = std::string(kNonceCookie) + "=" + nonce;
  const Case cases[] = {
      {"good", "GET", with_nonce, Sign(MakeTicket(nonce)), 0, {}, "", true},
      {"post", "POST", with_nonce, Sign(MakeTicket(nonce)), 405, ErrLoginMethod, "Method Not Allowed", false},
      {"no nonce cookie", "GET", "", Sign(MakeTicket(nonce)), 400, ErrNoLogin, "Login failed: no login in progress",
       false},
      // An empty nonce would make the validator skip its check.
      {"empty nonce", "GET", std::string(kNonceCookie) + "=", Sign(MakeTicket("")), 400, ErrNoLogin,
       "Login failed: no login in progress", false},
      {"another service's nonce cookie", "GET", "wiki_nonce=" + nonce, Sign(MakeTicket(nonce)), 400, ErrNoLogin,
       "Login failed: no login in progress", false},
      {"other nonce", "GET", with_nonce, Sign(MakeTicket("forged")), 403, ErrBadNonce, "Login failed: ", true},
      {"other service", "GET", with_nonce, Sign(other_service), 403, ErrBadService, "Login failed: ", true},
      {"expired", "GET", with_nonce, Sign(expired), 403, ErrExpired, "Login failed: ", true},
      {"no group", "GET", with_nonce, Sign(MakeTicket(nonce, {"users"})), 403, ErrUnauthorized,
       "Forbidden: you are not in a group allowed to use localhost:8443/app/", true},
      {"missing", "GET", with_nonce, "", 403, ErrMessageTooShort, "Login failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest(c.method, "/app/sso_login?d=x&t=" + QueryEscape(c.ticket));
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    ResponseRecorder w;
    auto ticket = service.FinishLogin(w, r);
    EXPECT_EQ(platform::ErrorOf(ticket), c.error) << platform::ErrorOf(ticket).String();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_TRUE(w.Body().starts_with(c.body_prefix)) << w.Body();
    EXPECT_EQ(
        w.SetCookie(kNonceCookie),
        c.nonce_deleted ? std::string(kNonceCookie) + "=; Path=/app/; Max-Age=0; HttpOnly; Secure; SameSite=Lax" : "");
    if (ticket) {
      EXPECT_EQ(ticket->User, "alice");
      EXPECT_EQ(ticket->Groups, (std::vector<std::string>{"users", "admins"}));
    }
  }
}

TEST_F(RelyingServiceTest, DestinationsOnlyUnderTheService) {
  RelyingService service = Make();
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost:8443/app/a/b?q=1#f", "https://localhost:8443/app/a/b?q=1#f"},
      {"https://localhost:8443/app/", "https://localhost:8443/app/"},
      {"https://localhost:8443/app", "https://localhost:8443/app/"},
      {"https://evil.test/app/", "https://localhost:8443/app/"},
      {"http://localhost:8443/app/", "https://localhost:8443/app/"},
      {"https://localhost:84430/app/", "https://localhost:8443/app/"},
      {"https://localhost:8443@evil.test/app/", "https://localhost:8443/app/"},
      {"https://localhost:8443/wiki/", "https://localhost:8443/app/"},
      {"https://localhost:8443/app/../wiki/", "https://localhost:8443/app/"},
      {"https://localhost:8443/app/%2e%2e/wiki/", "https://localhost:8443/app/"},
      {"https://localhost:8443/app/\\evil", "https://localhost:8443/app/"},
      {"https://localhost:8443/app//evil.test/", "https://localhost:8443/app/"},
      {"https://localhost:8443/app/a%0d%0aSet-Cookie:x", "https://localhost:8443/app/"},
      {"https://localhost:8443/app/%zz", "https://localhost:8443/app/"},
      {"", "https://localhost:8443/app/"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(d);
    auto r = NewRequest("GET", "/app/sso_login?d=" + QueryEscape(d));
    EXPECT_EQ(service.Destination(r), want);
  }
}

TEST(CleanTargetPathTest, RefusesWhatCouldNameAnotherPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/app/page?x=1#y", "/app/page"},
      {"/app/a%20b/", "/app/a b/"},
      {"/", "/"},
      {"/app/../admin/", std::nullopt},
      {"/app/%2e%2e/admin/", std::nullopt},
      {"/app/./x", std::nullopt},
      {"/app//x", std::nullopt},
      {"/app/%2F%2Fx", std::nullopt},
      {"/app\\..\\admin", std::nullopt},
      {"/app/\x01", std::nullopt},
      {"/app/%00", std::nullopt},
      {"/app/%zz", std::nullopt},
      {"app/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(CleanTargetPath(target), want);
  }
}

TEST_F(RelyingServiceTest, LogoutAnswersTheLoginServersPageOnly) {
  RelyingService service = Make();
  struct Case {
    const char* name;
    const char* method;
    const char* origin;
    int status;
    bool ended;
    bool cors;
    const char* body;
  } cases[] = {
      {"login page's request", "GET", "https://login.test:8440", 200, true, true, "GIF89a"},
      // An image request carries no Origin; it still ends the session.
      {"image", "GET", "", 200, true, false, "GIF89a"},
      {"head", "HEAD", "https://login.test:8440", 200, true, true, ""},
      // A page elsewhere ends the session but may not read the answer.
      {"foreign page", "GET", "https://evil.test", 200, true, false, "GIF89a"},
      {"login host on another port", "GET", "https://login.test", 200, true, false, "GIF89a"},
      {"preflight", "OPTIONS", "https://login.test:8440", 204, false, true, ""},
      {"foreign preflight", "OPTIONS", "https://evil.test", 204, false, false, ""},
      {"post", "POST", "https://login.test:8440", 405, false, true, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest(c.method, "/app/sso_logout");
    if (*c.origin) r.header.Set("Origin", c.origin);
    ResponseRecorder w(r.method == "HEAD");
    bool ended = false;
    service.Logout(w, r, [&] { ended = true; });
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Origin"), c.cors ? "https://login.test:8440" : "");
    EXPECT_EQ(w.ResultHeader().Get("Access-Control-Allow-Credentials"), c.cors ? "true" : "");
    EXPECT_EQ(w.ResultHeader().Get("Vary"), "Origin");
    EXPECT_TRUE(w.Body().starts_with(c.body)) << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "image/gif");
      EXPECT_EQ(w.ResultHeader().Get("Content-Length"), "43");
    }
  }
}

TEST(RelyingOptionsTest, RefusesBadNamesAndURLs) {
  auto validator = [] {
    std::shared_ptr<const Validator> v = std::move(*NewValidator(std::string(32, 'k'), "demo"));
    return v;
  };
  struct Case {
    const char* name;
    RelyingOptions options;
    bool with_validator;
    std::string error;
  };
  const Case cases[] = {
      {"good", {"app.test:8443/x_y/", "https://login.test/", std::nullopt, "n"}, true, ""},
      {"root path", {"app.test/", "http://127.0.0.1:4141/sso/", std::nullopt, "n"}, true, ""},
      {"no path",
       {"app.test", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"app.test\" is not host[:port]/path/"},
      {"no final slash",
       {"app.test/app", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"app.test/app\" is not host[:port]/path/"},
      {"no host",
       {"/app/", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"/app/\" is not host[:port]/path/"},
      {"upper case",
       {"App.test/", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"App.test/\" holds a character other than a-z 0-9 . - : / _"},
      {"unclean",
       {"app.test/a/../b/", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"app.test/a/../b/\" has an unclean path"},
      {"double slash",
       {"app.test//", "https://login.test/", std::nullopt, "n"},
       true,
       "service \"app.test//\" has an unclean path"},
      {"login URL scheme",
       {"app.test/", "ftp://login.test/", std::nullopt, "n"},
       true,
       "the login URL must be an http or https URL"},
      {"login URL without host",
       {"app.test/", "https:///", std::nullopt, "n"},
       true,
       "the login URL must be an http or https URL"},
      {"login URL slash", {"app.test/", "https://login.test", std::nullopt, "n"}, true, "the login URL must end in /"},
      {"no nonce cookie", {"app.test/", "https://login.test/", std::nullopt, ""}, true, "no nonce cookie name"},
      {"no validator", {"app.test/", "https://login.test/", std::nullopt, "n"}, false, "no ticket validator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = RelyingService::New(c.options, c.with_validator ? validator() : nullptr);
    EXPECT_EQ(platform::ErrorOf(made).String(), c.error);
  }
}

}  // namespace
}  // namespace sso
