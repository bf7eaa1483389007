// The login handler as the server builds it: real "_login" store, device
// manager, templates and CSRF middleware, with a fake auth server.
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/csrf/csrf.h"
#include "platform/http/recorder.h"
#include "server/device/device.h"
#include "server/login/login.h"

namespace sso::server::login {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The queued replies are consumed in order, and each request is recorded before the queue is
// looked at, so even an unanswered call counts in `requests`. `done` runs inside Authenticate,
// which lets a whole login step finish before ServeHTTP returns. With the queue empty the call
// fails with an error, so a step that asks the auth server unexpectedly cannot pass for an
// accepted login.
class ScriptedAuth final : public auth::client::AuthClient {
 public:
  std::deque<auth::Response> replies;
  std::vector<auth::Request> requests;
  void Authenticate(platform::EventLoop*, const platform::Context&, const auth::Request& req, Done done) override {
    requests.push_back(req);
    if (replies.empty()) return done(platform::Fail(Error::New("no reply")));
    // The reply is taken out and popped before `done` runs, so a further request made from within
    // the callback would get the next reply, not this one again.
    auto r = replies.front();
    replies.pop_front();
    done(std::move(r));
  }
};

auth::Response Reply(auth::Status status, std::string method = "") {
  auth::Response r;
  r.Status = status;
  r.TFAMethod = std::move(method);
  return r;
}

// A browser: keeps the cookies it is sent, in a jar by name.
class Browser {
 public:
  // Only name and value are kept: from "_login=abc=; Path=/sso" the first ';' ends the pair and
  // the first '=' splits it, leaving "abc=" as the value, so padding in a value survives. Path,
  // Secure and the other attributes are ignored, and the jar sends its cookies to whatever target
  // is asked for. A deletion, by Max-Age=0 or an empty value, removes the entry.
  void Take(const http::ResponseRecorder& w) {
    for (const auto& line : w.ResultHeader().Values("Set-Cookie")) {
      std::string pair = line.substr(0, line.find(';'));
      std::string name = pair.substr(0, pair.find('='));
      std::string value = pair.substr(pair.find('=') + 1);
      if (line.find("Max-Age=0") != std::string::npos || value.empty()) {
        jar_.erase(name);
      } else {
        jar_[name] = value;
      }
    }
  }
  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : jar_) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
  bool Has(const std::string& name) const { return jar_.count(name) > 0; }
  std::string Get(const std::string& name) const { return jar_.count(name) ? jar_.at(name) : ""; }

 private:
  std::map<std::string, std::string> jar_;
};

// Gives "" when the page has no such field, which is why the first use asserts that the token is
// not empty before posting it.
std::string CSRFToken(const std::string& page) {
  std::smatch m;
  std::regex re(R"re(name="csrf_token" value="([^"]+)")re");
  return std::regex_search(page, m, re) ? m[1].str() : "";
}

class LoginPagesTest : public ::testing::Test {
 protected:
  // The device manager has to exist before Build runs, because Build hands `*devMgr_` to the
  // handler.
  LoginPagesTest() {
    devMgr_ = device::Manager::New(device::Options{"device-auth-key", {"/nonexistent/GeoLite2-Country.mmdb"}}, clock_);
    Build({"session-secret-1"});
  }

  // A test may call this again to act as a server restarted with other secrets: the handler and
  // its CSRF wrapper are replaced, while the clock, the fake auth server, the device manager and
  // any Browser keep their state. A failed ASSERT returns only from this function and leaves the
  // earlier handler, or none, in place.
  void Build(std::vector<std::string> secrets) {
    auto h = newLoginHandler(
        [this](http::ResponseWriter& w, http::Request&, const std::string& username, const std::string& password,
               const std::optional<auth::UserInfo>&, loginCallbackDone done) {
          // Recording the credentials lets a test check both how often the callback ran and what
          // it was given. The cookie is added before `done`, since the redirect is written once
          // `done` has answered.
          logins_.push_back(username + ":" + password);
          w.Header().Add("Set-Cookie", "_auth=x; Path=/sso/; HttpOnly; Secure");
          done(platform::Ok());
        },
        *devMgr_, auth_, "login", "", "/sso/", secrets, clock_);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handler_ = std::move(*h);
    protected_ = platform::csrf::Protect({"csrf-secret"}, {.clock = &clock_})(
        [this](http::ResponseWriter& w, http::Request& r) { handler_->ServeHTTP(w, r); });
  }

  // One round trip of `b`: its cookies go out with the request and the response's cookies are
  // taken back into its jar. With `csrf` false the handler is called directly, so a post needs no
  // token. The host includes a port because the U2F app ID is derived from it.
  http::ResponseRecorder Do(Browser& b, std::string_view method, std::string_view target, std::string form = "",
                            bool csrf = false) {
    http::Request r = http::NewRequest(method, target, form);
    r.host = "login.example.com:8443";
    r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0");
    if (!form.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (std::string c = b.CookieHeader(); !c.empty()) r.header.Set("Cookie", c);
    http::ResponseRecorder w;
    if (csrf) {
      protected_(w, r);
    } else {
      handler_->ServeHTTP(w, r);
    }
    b.Take(w);
    return w;
  }

  // The declaration order matters, as members are destroyed in reverse: the handler goes before
  // the auth server, device manager and clock it refers to, and the log capture goes before the
  // `log_` it appends to. No test here advances the clock, so no login session expires.
  platform::FakeClock clock_;
  std::vector<std::string> log_;
  platform::ScopedLogCapture capture_{[this](std::string_view line) { log_.emplace_back(line); }};
  std::unique_ptr<device::Manager> devMgr_;
  ScriptedAuth auth_;
  std::vector<std::string> logins_;
  std::unique_ptr<LoginHandler> handler_;
  http::Handler protected_;
};

// Target, password, OTP, redirect: through the CSRF layer, with the
// cookies a browser would carry from one step to the next.
TEST_F(LoginPagesTest, WholeLoginWithOTP) {
  Browser b;
  // The target is encoded twice in part: decoding "r" once turns %3F into "?" and %252F into %2F,
  // giving "/sso/?s=svc.example.com%2F&n=1". The redirect at the end must show exactly that, with
  // the inner %2F still encoded.
  auto first = Do(b, "GET", "/sso/login?r=%2Fsso%2F%3Fs%3Dsvc.example.com%252F%26n%3D1", "", true);
  ASSERT_EQ(first.Code(), 200) << first.Body();
  EXPECT_THAT(first.Body(), AllOf(HasSubstr("<form class=\"form-signin\" action=\"/sso/login\" method=\"POST\">"),
                                  HasSubstr("id=\"inputUsername\""), HasSubstr("placeholder=\"Username\""),
                                  Not(HasSubstr("Authentication failed."))));
  std::string token = CSRFToken(first.Body());
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(b.Has("_login"));
  EXPECT_TRUE(b.Has("_csrf"));
  EXPECT_THAT(auth_.requests, SizeIs(0));

  auth_.replies = {Reply(auth::Status::StatusInsufficientCredentials, "otp")};
  auto pw = Do(b, "POST", "/sso/login", "username=user1&password=secret%26pw&csrf_token=" + token, true);
  ASSERT_EQ(pw.Code(), 200) << pw.Body();
  EXPECT_THAT(pw.Body(), AllOf(HasSubstr("Sign In / OTP"), HasSubstr("name=\"otp\"")));
  ASSERT_THAT(auth_.requests, SizeIs(1));
  // Build passes no app ID, so the handler derives it from the request's Host, port included.
  EXPECT_EQ(auth_.requests[0].U2FAppID, "https://login.example.com:8443");
  ASSERT_TRUE(auth_.requests[0].DeviceInfo.has_value());
  const auth::DeviceInfo dev = *auth_.requests[0].DeviceInfo;
  EXPECT_THAT(dev.ID, SizeIs(16));
  EXPECT_EQ(dev.RemoteAddr, "192.0.2.1");
  EXPECT_EQ(dev.Browser, "Firefox");
  EXPECT_TRUE(b.Has("_dev"));
  // The password travels encrypted: the cookie does not show it.
  EXPECT_THAT(b.Get("_login"), Not(HasSubstr("secret")));

  auto otp_token = CSRFToken(pw.Body());
  auth::Response ok = Reply(auth::Status::StatusOK);
  ok.UserInfo = auth::UserInfo{"user1@example.com", "", {"users"}};
  auth_.replies = {ok};
  auto done = Do(b, "POST", "/sso/login", "otp=123456&csrf_token=" + otp_token, true);
  ASSERT_EQ(done.Code(), 302) << done.Body();
  EXPECT_EQ(done.ResultHeader().Get("Location"), "/sso/?s=svc.example.com%2F&n=1");
  ASSERT_THAT(auth_.requests, SizeIs(2));
  // The OTP form posted no password, so this one was restored from the `_login` cookie. Its "&"
  // was posted as %26 in the first step and must come back as a plain character.
  EXPECT_EQ(auth_.requests[1].Password, "secret&pw");
  EXPECT_EQ(auth_.requests[1].OTP, "123456");
  EXPECT_EQ(auth_.requests[1].DeviceInfo->ID, dev.ID);  // the device cookie came back
  EXPECT_THAT(logins_, ::testing::ElementsAre("user1:secret&pw"));
  auto cookies = done.ResultHeader().Values("Set-Cookie");
  // Exactly two cookies, in this order: the login session is deleted first, then the callback adds
  // its own. The device cookie came back with the request and is not set again.
  ASSERT_THAT(cookies, SizeIs(2));
  EXPECT_THAT(cookies[0], AllOf(StartsWith("_login=;"), HasSubstr("Max-Age=0")));
  EXPECT_THAT(cookies[1], StartsWith("_auth=x;"));
  EXPECT_FALSE(b.Has("_login"));
}

// The posted name decodes to "us<er". The page repeats it in the input field, so it must appear
// there escaped and nowhere in its raw form.
TEST_F(LoginPagesTest, FailedPasswordShowsTheNoticeAndTheName) {
  Browser b;
  ASSERT_EQ(Do(b, "GET", "/sso/login?r=%2Fsso%2F").Code(), 200);
  auth_.replies = {Reply(auth::Status::StatusError)};
  auto w = Do(b, "POST", "/sso/login", "username=us%3Cer&password=x");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_THAT(w.Body(),
              AllOf(HasSubstr("<p class=\"error\" id=\"loginError\" role=\"alert\">Authentication failed.</p>"),
                    HasSubstr("value=\"us&lt;er\""), Not(HasSubstr("us<er"))));
}

// Covers a second factor that arrives with a sign request and one that arrives without. Both reach
// the U2F page, but the scripts and the hidden request field appear only when there is a challenge
// to sign.
TEST_F(LoginPagesTest, U2FPageCarriesTheChallengeOnlyWhenSent) {
  for (bool with_request : {true, false}) {
    SCOPED_TRACE(with_request);
    Browser b;
    ASSERT_EQ(Do(b, "GET", "/sso/login?r=%2Fsso%2F").Code(), 200);
    auth::Response r = Reply(auth::Status::StatusInsufficientCredentials, "u2f");
    if (with_request) {
      r.U2FSignRequest = auth::u2f::SignRequest{"https://login.example.com:8443", "Y2hhbGxlbmdl", {}};
    }
    auth_.replies = {r};
    auto w = Do(b, "POST", "/sso/login", "username=user1&password=pw");
    ASSERT_EQ(w.Code(), 200);
    EXPECT_THAT(w.Body(), HasSubstr("Sign In / U2F"));
    if (with_request) {
      EXPECT_THAT(w.Body(), AllOf(HasSubstr("name=\"u2f_request\""), HasSubstr("Y2hhbGxlbmdl"),
                                  HasSubstr("/sso/static/js/u2f-api.js")));
    } else {
      EXPECT_THAT(w.Body(),
                  AllOf(Not(HasSubstr("u2f_request")), Not(HasSubstr("u2f-api.js")), Not(HasSubstr("u2f.js"))));
    }
    // Shown again, the page offers the same stored challenge.
    auto again = Do(b, "GET", "/sso/login");
    EXPECT_EQ(again.Code(), 200);
    EXPECT_EQ(again.Body().find("Y2hhbGxlbmdl") != std::string::npos, with_request);
  }
}

// A cookie written under other secrets (a restart with generated secrets)
// is answered with the store's error; the first secret's own cookie reads
// after a rotation that keeps it second.
TEST_F(LoginPagesTest, CookieUnderOtherSecrets) {
  Browser b;
  ASSERT_EQ(Do(b, "GET", "/sso/login?r=%2Fsso%2F").Code(), 200);
  // This copy keeps the cookie written under the first secret, while `b` has its own replaced
  // further down.
  Browser rotated = b;

  // Secrets changed without the old one kept: the browser's login starts
  // afresh (a stale cookie is no server error), under a new cookie.
  Build({"another-secret"});
  const std::string stale = b.Get("_login");
  auto w = Do(b, "GET", "/sso/login?r=%2Fsso%2F");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("id=\"inputUsername\""));
  EXPECT_NE(b.Get("_login"), stale);
  EXPECT_EQ(Do(b, "GET", "/sso/login").Code(), 200);  // the new cookie reads

  // Secrets are read in pairs, authentication key first, so the old secret stands third to be an
  // authentication key again, as it was in the first Build. In second place it would be taken as
  // an encryption key.
  Build({"new-secret", "", "session-secret-1"});
  // The request has no "r", and a login without one is refused with 400 when nothing is
  // remembered, so 200 shows that the old cookie was read.
  auto r = Do(rotated, "GET", "/sso/login");
  EXPECT_EQ(r.Code(), 200) << r.Body();
}

TEST_F(LoginPagesTest, TamperedCookiesNeverCrash) {
  Browser b;
  ASSERT_EQ(Do(b, "GET", "/sso/login?r=%2Fsso%2F").Code(), 200);
  std::string value = b.Get("_login");
  for (size_t i = 0; i < value.size(); i += 7) {
    std::string bad = value;
    // The swap guarantees a changed character: 'A' becomes 'B' and anything else becomes 'A'.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    http::Request r = http::NewRequest("GET", "/sso/login?r=%2Fsso%2F");
    r.header.Set("Cookie", "_login=" + bad);
    http::ResponseRecorder w;
    handler_->ServeHTTP(w, r);
    // A damaged cookie counts as no login: the valid "r" starts a new one, and a new `_login`
    // cookie replaces the bad value.
    EXPECT_EQ(w.Code(), 200);
    EXPECT_THAT(w.ResultHeader().Get("Set-Cookie"), StartsWith("_login="));
  }
}

}  // namespace
}  // namespace sso::server::login
