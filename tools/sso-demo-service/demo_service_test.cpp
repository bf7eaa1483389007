/*
 * Plays both the browser and the login server against the demo service's handler. The fixture
 * makes a signing key pair, gives the public half to the service's validator and signs tickets
 * with the secret half, so a test can follow a whole login: StartLogin fetches a nonce, MakeTicket
 * and Sign produce a ticket for it, and Finish returns it. Cookies are carried by hand from one
 * response to the next request. A fake clock is shared by tickets, validator and sessions, so
 * expiry needs no waiting.
 */
#include "tools/sso-demo-service/demo_service.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "platform/core/clock.h"
#include "platform/http/recorder.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace sso::demoservice {
namespace {

using platform::http::CookieValue;
using platform::http::NewRequest;
using platform::http::ParseQuery;
using platform::http::QueryEscape;
using platform::http::ResponseRecorder;

// The cookie names spelled out in the tests, "demo_app_session" and "demo_app_nonce", follow from
// the "/app/" here and must change with it.
constexpr char kService[] = "localhost:8443/app/";
constexpr char kLogin[] = "https://login.test:8440/";

// Each test gets its own key pair, clock and handler, and so starts with no sessions.
class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, as it is from the second test on,
    // and -1 on failure; hence "at least 0" and not "equal to 0".
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    signer_ = std::move(*NewSigner(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
    public_key_.assign(reinterpret_cast<char*>(pk), sizeof pk);
    handler_ = MakeHandler(kService, std::nullopt);
  }

  // Returns a handler with an empty session store of its own, so assigning it to handler_ also
  // drops the earlier sessions. A failure is reported and gives an empty handler, which must not
  // be called.
  platform::http::Handler MakeHandler(const std::string& service, std::optional<std::vector<std::string>> groups) {
    Options options;
    options.service = service;
    options.login_url = kLogin;
    options.groups = std::move(groups);
    auto validator = NewValidator(public_key_, "demo", clock_);
    auto handler = NewHandler(std::move(options), std::move(*validator), clock_);
    EXPECT_TRUE(handler.has_value());
    return handler ? *handler : nullptr;
  }

  // `cookie` is the whole Cookie header, "name=value". An empty `cookie` or `origin` leaves that
  // header out altogether, which is not the same as sending it empty.
  ResponseRecorder Get(const std::string& target, const std::string& cookie = "", const std::string& origin = "",
                       std::string method = "GET") {
    auto r = NewRequest(method, target);
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    if (!origin.empty()) r.header.Set("Origin", origin);
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Starts a login at `page`: the nonce the service chose, from its cookie.
  std::string StartLogin(const std::string& page = "https://localhost:8443/app/") {
    auto w = Get(page);
    EXPECT_EQ(w.Code(), 302);
    return CookieValue(w.SetCookie("demo_app_nonce"));
  }

  std::string Sign(const Ticket& t) { return *signer_->Sign(t); }
  // A ticket that the default service accepts for five minutes of the fake clock. Tests that need
  // a bad one change a field before signing, so the signature stays valid and the field itself is
  // what gets refused.
  Ticket MakeTicket(const std::string& nonce, std::vector<std::string> groups = {"users", "admins"}) {
    return NewTicket("alice", kService, "demo", nonce, std::move(groups), std::chrono::seconds(300), clock_);
  }

  // The browser's return from the login server: ticket and destination in the query, nonce in the
  // cookie. Only `d` is escaped, since it is a URL with characters of its own such as "?" and "&".
  ResponseRecorder Finish(const std::string& nonce, const std::string& ticket, const std::string& d) {
    return Get("https://localhost:8443/app/sso_login?d=" + QueryEscape(d) + "&t=" + ticket, "demo_app_nonce=" + nonce);
  }

  // Declared before handler_, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock goes last.
  platform::FakeClock clock_;
  std::unique_ptr<Signer> signer_;
  std::string public_key_;
  platform::http::Handler handler_;
};

TEST_F(DemoServiceTest, WithoutSessionRedirectsToLoginWithNonce) {
  auto w = Get("https://localhost:8443/app/page?x=1");
  ASSERT_EQ(w.Code(), 302);
  std::string location = w.ResultHeader().Get("Location");
  ASSERT_TRUE(location.starts_with(std::string(kLogin) + "?")) << location;
  auto query = ParseQuery(location.substr(location.find('?') + 1));
  EXPECT_EQ(query.find("s")->second, kService);
  // The destination includes the page's own query, so "x=1" survives the trip to the login server.
  EXPECT_EQ(query.find("d")->second, "https://localhost:8443/app/page?x=1");
  // The fixture's handler requires no groups, so none are asked for.
  EXPECT_EQ(query.count("g"), 0u);
  std::string cookie = w.SetCookie("demo_app_nonce");
  // The same nonce goes two ways, into the cookie and into the URL. The login is later accepted
  // only when the ticket brings back the one that the cookie holds.
  EXPECT_EQ(CookieValue(cookie), query.find("n")->second);
  EXPECT_GE(CookieValue(cookie).size(), 16u);
  // Lax is enough here: the return from the login server is a top-level GET, on which browsers do
  // send Lax cookies. Max-Age gives the user ten minutes to log in.
  EXPECT_NE(cookie.find("; Path=/app/; Max-Age=600; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << cookie;

  // Each login gets its own nonce.
  EXPECT_NE(StartLogin(), StartLogin());
}

// Follows one session from the first redirect to its end, each step using the cookies that the
// step before it set.
TEST_F(DemoServiceTest, LoginPageAndLogout) {
  std::string nonce = StartLogin();
  auto login = Finish(nonce, Sign(MakeTicket(nonce)), "https://localhost:8443/app/page?x=1");
  ASSERT_EQ(login.Code(), 302) << login.Body();
  EXPECT_EQ(login.ResultHeader().Get("Location"), "https://localhost:8443/app/page?x=1");
  std::string session = login.SetCookie("demo_app_session");
  // "HttpOnly" directly after the path shows that no Max-Age was written, so the cookie lasts for
  // the browser's session.
  EXPECT_NE(session.find("; Path=/app/; HttpOnly; Secure; SameSite=None"), std::string::npos) << session;
  // The nonce has done its work, and the same response deletes its cookie.
  EXPECT_NE(login.SetCookie("demo_app_nonce").find("Max-Age=0"), std::string::npos);
  std::string cookie = "demo_app_session=" + CookieValue(session);

  auto page = Get("https://localhost:8443/app/page", cookie);
  ASSERT_EQ(page.Code(), 200);
  EXPECT_NE(page.Body().find("<strong id=\"user\">alice</strong>"), std::string::npos) << page.Body();
  EXPECT_NE(page.Body().find("<span id=\"groups\">users, admins</span>"), std::string::npos);
  EXPECT_NE(page.Body().find("href=\"https://login.test:8440/logout\""), std::string::npos);

  // The logout page's credentialed cross-origin request.
  auto out = Get("https://localhost:8443/app/sso_logout", cookie, "https://login.test:8440");
  ASSERT_EQ(out.Code(), 200);
  // For a request with credentials, browsers refuse the wildcard "*", so the answer must name the
  // exact origin.
  EXPECT_EQ(out.ResultHeader().Get("Access-Control-Allow-Origin"), "https://login.test:8440");
  EXPECT_EQ(out.ResultHeader().Get("Access-Control-Allow-Credentials"), "true");
  // The answer is a GIF even for this scripted call, the same that an image request can use.
  EXPECT_EQ(out.ResultHeader().Get("Content-Type"), "image/gif");
  EXPECT_TRUE(out.Body().starts_with("GIF89a"));
  EXPECT_NE(out.SetCookie("demo_app_session").find("Max-Age=0"), std::string::npos);

  // The session is gone on the service, not only in this browser.
  EXPECT_EQ(Get("https://localhost:8443/app/page", cookie).Code(), 302);
}

TEST_F(DemoServiceTest, SessionExpires) {
  std::string nonce = StartLogin();
  auto login = Finish(nonce, Sign(MakeTicket(nonce)), "https://localhost:8443/app/");
  std::string cookie = "demo_app_session=" + CookieValue(login.SetCookie("demo_app_session"));
  EXPECT_EQ(Get("https://localhost:8443/app/", cookie).Code(), 200);
  // One hour past the default session lifetime of eight. The cookie is sent unchanged, so the
  // expiry is the service's own decision.
  clock_.Advance(std::chrono::hours(9));
  EXPECT_EQ(Get("https://localhost:8443/app/", cookie).Code(), 302);
}

// Checks both halves of the bound: ended sessions must not push out live ones, and among live ones
// the oldest goes first.
TEST_F(DemoServiceTest, FullStoreDropsTheOldestSession) {
  Options options;
  options.service = kService;
  options.login_url = kLogin;
  options.max_sessions = 3;
  handler_ = *NewHandler(options, std::move(*NewValidator(public_key_, "demo", clock_)), clock_);
  // Runs a complete login and returns the Cookie header for the new session.
  auto log_in = [&] {
    std::string nonce = StartLogin();
    auto w = Finish(nonce, Sign(MakeTicket(nonce)), "https://localhost:8443/app/");
    return "demo_app_session=" + CookieValue(w.SetCookie("demo_app_session"));
  };
  // Two live sessions under a limit of three. Each round below adds a third and ends it again. The
  // dead ids pile up to six, twice the limit, at the fifth and ninth rounds; the sweep then drops
  // them and keeps these two.
  std::string first = log_in(), second = log_in();
  // Logins and logouts beyond the bound keep the live sessions.
  for (int i = 0; i < 10; i++) Get("https://localhost:8443/app/sso_logout", log_in());
  EXPECT_EQ(Get("https://localhost:8443/app/", first).Code(), 200);
  EXPECT_EQ(Get("https://localhost:8443/app/", second).Code(), 200);
  // The third login fills the store and the fourth evicts `first`. That one was used just above,
  // but its age counts from login and a lookup does not renew it.
  std::string third = log_in(), fourth = log_in();
  EXPECT_EQ(Get("https://localhost:8443/app/", first).Code(), 302);
  for (const auto& live : {second, third, fourth}) EXPECT_EQ(Get("https://localhost:8443/app/", live).Code(), 200);
}

// A refused ticket must neither set a session cookie nor reach the page, whatever the reason. The
// status tells two kinds apart: 400 when the request has no usable nonce cookie for this service,
// 403 when it has one and the ticket fails.
TEST_F(DemoServiceTest, RejectedTicketsStartNoSession) {
  // One nonce serves all the cases, because each request names its cookie by hand.
  std::string nonce = StartLogin();
  Ticket other_service = MakeTicket(nonce);
  other_service.Service = "localhost:8444/wiki/";
  Ticket other_domain = MakeTicket(nonce);
  other_domain.Domain = "elsewhere";
  Ticket expired = MakeTicket(nonce);
  // One second before the fake clock's present, so it has expired by the smallest whole step.
  expired.Expires = std::chrono::floor<std::chrono::seconds>(clock_.Now()) - std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string cookie;
    std::string ticket;
    int status;
  };
  const Case cases[] = {
      {"other nonce", "demo_app_nonce=" + nonce, Sign(MakeTicket("forged")), 403},
      {"no nonce cookie", "", Sign(MakeTicket(nonce)), 400},
      // An empty nonce would make the validator skip its check.
      {"empty nonce cookie and ticket", "demo_app_nonce=", Sign(MakeTicket("")), 400},
      {"other service", "demo_app_nonce=" + nonce, Sign(other_service), 403},
      {"other domain", "demo_app_nonce=" + nonce, Sign(other_domain), 403},
      {"expired", "demo_app_nonce=" + nonce, Sign(expired), 403},
      {"garbage", "demo_app_nonce=" + nonce, "bm90IGEgdGlja2V0", 403},
      {"missing", "demo_app_nonce=" + nonce, "", 403},
      {"another service's nonce cookie", "demo_wiki_nonce=" + nonce, Sign(MakeTicket(nonce)), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w =
        Get("https://localhost:8443/app/sso_login?d=https%3A%2F%2Flocalhost%3A8443%2Fapp%2F&t=" + c.ticket, c.cookie);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    EXPECT_TRUE(w.Body().starts_with("Login failed: ")) << w.Body();
    // The recorder gives an empty string for a cookie that was not set.
    EXPECT_EQ(w.SetCookie("demo_app_session"), "");
  }
}

// Required groups matter twice: they are sent to the login server as "g", joined with a comma, and
// checked again in the ticket that comes back.
TEST_F(DemoServiceTest, RequiredGroups) {
  handler_ = MakeHandler(kService, std::vector<std::string>{"admins", "ops"});
  auto start = Get("https://localhost:8443/app/");
  std::string location = start.ResultHeader().Get("Location");
  auto query = ParseQuery(location.substr(location.find('?') + 1));
  EXPECT_EQ(query.find("g")->second, "admins,ops");
  std::string nonce = CookieValue(start.SetCookie("demo_app_nonce"));

  // "users" is not among the required groups. Below, "ops" alone is enough, so a ticket needs one
  // of them and not all. The same nonce works for both attempts because Finish supplies the cookie
  // itself.
  EXPECT_EQ(Finish(nonce, Sign(MakeTicket(nonce, {"users"})), "https://localhost:8443/app/").Code(), 403);
  auto ok = Finish(nonce, Sign(MakeTicket(nonce, {"ops"})), "https://localhost:8443/app/");
  EXPECT_EQ(ok.Code(), 302);
  EXPECT_NE(ok.SetCookie("demo_app_session"), "");
}

// The login server's page may also call the logout endpoint as an image,
// without an Origin: the session ends all the same.
TEST_F(DemoServiceTest, LogoutAsAnImageEndsTheSession) {
  std::string nonce = StartLogin();
  // "/wiki/" is on the same host and port but outside the service's path, so it counts as
  // elsewhere.
  auto login = Finish(nonce, Sign(MakeTicket(nonce)), "https://localhost:8443/wiki/");
  // A destination elsewhere is replaced by the service's root.
  EXPECT_EQ(login.ResultHeader().Get("Location"), "https://localhost:8443/app/");
  std::string cookie = "demo_app_session=" + CookieValue(login.SetCookie("demo_app_session"));
  auto out = Get("https://localhost:8443/app/sso_logout", cookie);
  EXPECT_EQ(out.Code(), 200);
  // Without an Origin header there is no origin to allow, so the header is absent.
  EXPECT_FALSE(out.ResultHeader().Has("Access-Control-Allow-Origin"));
  // Sends the old cookie again: the redirect to login shows that the stored session is gone.
  EXPECT_EQ(Get("https://localhost:8443/app/", cookie).Code(), 302);
}

// User and group names come from the ticket and are put into the page's HTML, so markup in them
// must show up as text.
TEST_F(DemoServiceTest, PageEscapesTicketText) {
  std::string nonce = StartLogin();
  Ticket t = MakeTicket(nonce, {"<g>"});
  t.User = "<script>x</script>";
  auto login = Finish(nonce, Sign(t), "https://localhost:8443/app/");
  std::string cookie = "demo_app_session=" + CookieValue(login.SetCookie("demo_app_session"));
  auto page = Get("https://localhost:8443/app/", cookie);
  // The page has no script of its own, so a single "<script>" would have to come from the user
  // name.
  EXPECT_EQ(page.Body().find("<script>"), std::string::npos);
  EXPECT_NE(page.Body().find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.Body().find("&lt;g&gt;"), std::string::npos);
}

TEST_F(DemoServiceTest, PathsAndMethods) {
  // Same host but outside "/app/", so the service does not answer for it.
  EXPECT_EQ(Get("https://localhost:8443/other/").Code(), 404);
  auto bare = Get("https://localhost:8443/app");
  EXPECT_EQ(bare.Code(), 301);
  EXPECT_EQ(bare.ResultHeader().Get("Location"), "https://localhost:8443/app/");
  // The first refusal comes from the page handler and the second from the login endpoint; both
  // accept no POST.
  EXPECT_EQ(Get("https://localhost:8443/app/", "", "", "POST").Code(), 405);
  EXPECT_EQ(Get("https://localhost:8443/app/sso_login", "", "", "POST").Code(), 405);
  // Another service on the same host keeps its cookies apart by name and path.
  handler_ = MakeHandler("localhost:8444/wiki/", std::nullopt);
  // The path in the service name decides both the cookie's name and its Path attribute, here
  // "wiki" in place of "app".
  std::string cookie = Get("https://localhost:8444/wiki/").SetCookie("demo_wiki_nonce");
  EXPECT_NE(cookie.find("Path=/wiki/"), std::string::npos) << cookie;
}

// Bad options must fail when the handler is made, not at the first request, and with a message
// that says what is wrong.
TEST(DemoServiceOptions, RejectsBadNamesAndURLs) {
  // Any 32 bytes will do as the key, since NewHandler fails before a ticket could be checked.
  std::shared_ptr<const Validator> validator = std::move(*NewValidator(std::string(32, 'k'), "demo"));
  struct Case {
    const char* service;
    const char* login_url;
    std::string error;
  } cases[] = {
      {"localhost:8443/app", "https://x/", "service \"localhost:8443/app\" is not host[:port]/path/"},
      {kService, "ftp://x/", "the login URL must be an http or https URL"},
  };
  // The first service name lacks only its final slash; the second case pairs a good name with a
  // URL scheme that is not http or https.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    Options options;
    options.service = c.service;
    options.login_url = c.login_url;
    EXPECT_EQ(platform::ErrorOf(NewHandler(options, validator)).String(), c.error);
  }
}

}  // namespace
}  // namespace sso::demoservice
