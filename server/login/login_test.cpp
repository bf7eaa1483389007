/*
 * Drives the login handler through fakes of its auth client, session store, clock, renderer and
 * login callback, and checks what reaches each. A test stores a session, sends a form with the
 * cookie naming it, then looks at the recorded response, the requests kept by the auth client and
 * the session saved. Replies have to be queued before the request, because the fake answers from
 * within the call. Build replaces the handler and its store and resets the auth client, so
 * sessions and replies are set up after it, but a limiter before it. The last two tables test
 * plain functions without the fixture.
 */
#include "server/login/login.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"

namespace sso::server::login {
namespace {

using auth::Status;
using platform::FakeClock;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers Authenticate from a script and keeps every request it was given.
class FakeAuthClient final : public auth::client::AuthClient {
 public:
  // Used up front to back, one per call. With nothing left, a call gets an error instead of no
  // answer, so an unexpected request shows as a failed login and not as a hanging test.
  std::deque<Result<auth::Response>> replies;
  std::vector<auth::Request> requests;

  void Authenticate(platform::EventLoop*, const platform::Context&, const auth::Request& req, Done done) override {
    // Recorded before the check for a reply, so the count of requests includes calls that had none
    // scripted.
    requests.push_back(req);
    if (replies.empty()) return done(platform::Fail(Error::New("fake auth client: no reply scripted")));
    // Taken out of the queue before done runs, because done may call Authenticate again at once,
    // as when a password and a code arrive in one form. That inner call must find the next reply
    // at the front.
    auto reply = std::move(replies.front());
    replies.pop_front();
    done(std::move(reply));
  }
};

auth::Response Reply(Status status, std::string method = "") {
  auth::Response r;
  r.Status = status;
  r.TFAMethod = std::move(method);
  return r;
}

// The second string is the challenge that FakePage prints after "u2f=", so the expected U2F pages
// below have to contain the same text.
auth::u2f::SignRequest Challenge() {
  return {"https://login.example.com", "c2lnbi1tZQ", {{"U2F_V2", "a2V5", "https://login.example.com"}}};
}

// Takes an optional so that a test can also play a server that asks for U2F without sending a
// challenge.
auth::Response U2FReply(std::optional<auth::u2f::SignRequest> req) {
  auto r = Reply(Status::StatusInsufficientCredentials, "u2f");
  r.U2FSignRequest = std::move(req);
  return r;
}

// Gives equal values on each call, so tests call it again to get the user info they expect.
auth::Response OKReply() {
  auto r = Reply(Status::StatusOK);
  r.UserInfo = auth::UserInfo{"user1@example.com", "3", {"users", "staff"}};
  return r;
}

// Keeps sessions in memory; the "_login" cookie holds only a key. Failures
// can be switched on.
class FakeStore final : public LoginSessionStore {
 public:
  // Mutable because the interface's methods are const while this fake keeps its state in memory.
  mutable std::map<std::string, LoginSession> sessions;
  mutable int next_id = 0;
  bool fail_save = false;
  bool fail_delete = false;

  // Has the same three outcomes as a cookie store: no cookie gives an empty optional, an id not in
  // the map gives an error as an unreadable cookie would, and a known id gives a copy of its
  // session.
  Result<std::optional<LoginSession>> Load(http::Request& r) const override {
    auto cookie = r.Cookie("_login");
    if (!cookie) return std::optional<LoginSession>();
    auto it = sessions.find(*cookie);
    if (it == sessions.end()) return platform::Fail(Error::New("securecookie: the value is not valid"));
    return std::optional<LoginSession>(it->second);
  }
  Result<void> Save(http::Request&, http::ResponseWriter& w, const LoginSession& s) const override {
    if (fail_save) return platform::Fail(Error::New("securecookie: the value is too long"));
    // Each save gets a new id, "s1", "s2" and so on, and older entries stay. An older cookie sent
    // again therefore still loads its older state, as it would if the state lived in the cookie
    // itself.
    std::string id = "s" + std::to_string(++next_id);
    sessions[id] = s;
    // SavedSession depends on this form: an id beginning with "s", ended directly by a semicolon.
    w.Header().Add("Set-Cookie", "_login=" + id + "; HttpOnly; Secure");
    return platform::Ok();
  }
  Result<void> Delete(http::Request&, http::ResponseWriter& w) const override {
    if (fail_delete) return platform::Fail(Error::New("securecookie: no key"));
    // Expires the cookie in the browser but leaves the map alone, so a test can reuse one stored
    // session for several successful logins.
    w.Header().Add("Set-Cookie", "_login=; Max-Age=0; HttpOnly; Secure");
    return platform::Ok();
  }
};

// What a page render was asked for, written as one line; the expiry notice
// is added only when shown.
std::string FakePage(std::string_view name, const pageData& d) {
  // The expected pages in the tests match this text character by character, so a change to the
  // format means changing them too. Target and ServiceName are left out; tests read those from
  // pages_.
  return fmt::format("page={} error={} user={} u2f={} csrf={} prefix={}{}", name, d.Error ? 1 : 0, d.Username,
                     d.U2FSignRequest ? d.U2FSignRequest->Challenge : "none", d.CSRFField, d.URLPrefix,
                     d.Expired ? " expired" : "");
}

// Holds copies, since the callback receives references that need not outlive the call.
struct CallbackCall {
  std::string username;
  std::string password;
  std::optional<auth::UserInfo> userinfo;
};

// A login handler over fakes, with the prefix "/sso/" as configured.
class LoginTest : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so Build can already use the clock. No
  // limiter is set at this point; a test that wants one sets it and calls Build again.
  LoginTest() { Build(""); }

  void Build(std::string u2f_app_id) {
    // Assigned in place, so the handler's pointer to it stays good. Scripted replies and kept
    // requests are lost here, hence replies are queued after Build.
    auth_ = FakeAuthClient();
    auto store = std::make_unique<FakeStore>();
    // A borrowed pointer, taken before ownership moves into the parts. It lets tests reach the
    // sessions and failure switches, and points at the new store after each Build.
    store_ = store.get();
    LoginHandlerParts parts;
    parts.loginCallback = [this](http::ResponseWriter& w, http::Request&, const std::string& username,
                                 const std::string& password, const std::optional<auth::UserInfo>& userinfo,
                                 loginCallbackDone done) {
      // Recorded before the error is looked at, so a failing callback leaves its call in the list
      // as well.
      calls_.push_back({username, password, userinfo});
      // Read when the callback runs and not when the handler is built, so a test may set the error
      // after Build. A default Error counts as none.
      if (callback_error_) return done(platform::Fail(callback_error_));
      w.Header().Add("Set-Cookie", "_auth=new; Path=/sso/; HttpOnly; Secure");
      done(platform::Ok());
    };
    parts.deviceInfo = [](http::ResponseWriter&, http::Request& r) {
      auth::DeviceInfo d;
      d.ID = "0123456789abcdef";
      d.RemoteAddr = r.remote_addr;
      return d;
    };
    parts.authClient = &auth_;
    parts.authService = "login";
    parts.u2fAppID = std::move(u2f_app_id);
    parts.urlPrefix = "/sso/";
    parts.store = std::move(store);
    parts.csrfField = [](http::Request&) { return std::string("<input name=csrf>"); };
    // The literal is 8 characters long, so "/sso/?s=app" yields "app". A target of another form
    // yields no service name.
    parts.targetService = [](std::string_view target) {
      return target.starts_with("/sso/?s=") ? std::string(target.substr(8)) : std::string();
    };
    parts.render = [this](std::string_view name, const pageData& d) -> Result<std::string> {
      // Kept before the render error is checked, so pages_ also has the pages whose rendering
      // failed.
      pages_.push_back(d);
      if (render_error_) return platform::Fail(render_error_);
      return FakePage(name, d);
    };
    parts.limiter = limiter_;
    // Sessions and limiters in these tests run on this one clock, so advancing it moves both.
    parts.clock = &clock_;
    handler_ = std::make_unique<LoginHandler>(std::move(parts));
  }

  // Puts `s` into the store and returns the cookie that names it.
  std::string Stored(LoginSession s) {
    // The key is fixed: a second call replaces the first session, and a cookie string returned
    // earlier then names the new one.
    std::string id = "stored";
    store_->sessions[id] = std::move(s);
    return "_login=" + id;
  }

  // Builds a session as it would stand at the given step. The password step has no credentials
  // yet; the later steps carry the user name and password already given, and the U2F step also its
  // challenge.
  LoginSession Session(LoginState state, std::string redir = "/sso/?s=a") {
    LoginSession s = newLoginSession(clock_);
    s.State = state;
    s.Redir = std::move(redir);
    if (state != loginStatePassword) {
      s.Username = "user1";
      s.Password = "pw1";
    }
    if (state == loginStateU2F) s.U2FSignRequest = Challenge();
    return s;
  }

  // Sends one request and returns the recorded response. The host is a parameter of its own
  // because the U2F app ID can be derived from it.
  http::ResponseRecorder Do(std::string_view method, std::string_view target, std::string_view form = "",
                            std::string_view cookie = "", std::string_view host = "login.example.com") {
    http::Request r = http::NewRequest(method, target, form);
    r.host = std::string(host);
    // Marks the body as form fields; a request without a body gets no content type.
    if (!form.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    http::ResponseRecorder w;
    // The recorder is local to this method, so this relies on the fakes calling done before
    // ServeHTTP returns. A test with a late answer has to hold its own recorder.
    handler_->ServeHTTP(w, r);
    return w;
  }

  // The session the response stored, if it stored one.
  std::optional<LoginSession> SavedSession(const http::ResponseRecorder& w) {
    for (const auto& v : w.ResultHeader().Values("Set-Cookie")) {
      // Matches the ids made by Save. The line that deletes the cookie, "_login=;", does not
      // match, so a successful login counts as having saved nothing.
      if (!v.starts_with("_login=s")) continue;
      // For "_login=s3; HttpOnly" the semicolon is at 9, and 9 - 7 = 2 characters give "s3".
      std::string id = v.substr(7, v.find(';') - 7);
      return store_->sessions.at(id);
    }
    return std::nullopt;
  }

  FakeClock clock_;
  FakeAuthClient auth_;
  FakeStore* store_ = nullptr;
  // Build does not clear this, pages_ or log_; a test that builds again and counts entries has to
  // clear them itself.
  std::vector<CallbackCall> calls_;
  std::vector<pageData> pages_;  // every page rendered, in order
  Error callback_error_;
  Error render_error_;
  std::shared_ptr<AttemptLimiter> limiter_;  // set before Build
  std::unique_ptr<LoginHandler> handler_;
  std::vector<std::string> log_;
  // Declared after log_, which it writes to: members are destroyed in reverse order, so the
  // capture ends while log_ still exists.
  platform::ScopedLogCapture capture_{[this](std::string_view line) { log_.emplace_back(line); }};
};

// Every row of the state table and of the failure table: the stored state,
// the request, what the auth server says, and what the browser gets back.
TEST_F(LoginTest, StateAndFailureTable) {
  enum Outcome { kPage, kSuccess, kFailure };
  // Rows name their fields with designated initialisers, which must follow the order of
  // declaration, so a new field's place here decides its place in the rows. Fields left out keep
  // their defaults.
  struct Case {
    std::string name;
    std::optional<LoginState> stored;  // nullopt: no cookie
    std::string method;
    std::string target;
    std::string form;
    std::vector<Result<auth::Response>> replies;
    Outcome outcome = kPage;
    // Checked for each outcome, so a row has to set it.
    int status = 0;
    std::string body;  // the page, or the error reply's body
    std::string log;   // the one line logged, if any
    // Session saved with a page: state, user name, and whether the U2F
    // challenge and the redirect target are kept.
    LoginState saved_state = loginStateNone;
    std::string saved_user;
    std::string saved_redir;
    // Left at 0, it demands that the step answered without asking the auth server.
    size_t auth_calls = 0;
    // Failure switches.
    bool bad_cookie = false;
    bool fail_save = false;
    bool fail_delete = false;
    bool fail_render = false;
    bool fail_callback = false;
    // Has an effect only together with fail_callback, as it wraps that error. The same message
    // then gives 503 with the general text in place of 500 with its own.
    bool callback_backend = false;  // the callback's error is a backend's
  };
  // The auth client's errors name the socket: the browser is told only that
  // the service is unavailable.
  Error client_error = Error::New("dial unix /run/auth/socket: connect: no such file or directory");
  // Plain-text error replies end in a newline, so the constant needs one to equal a whole body.
  const std::string unavailable = std::string(kServiceUnavailableMessage) + "\n";
  const std::string password_form = "username=user1&password=pw1";
  // The handler is configured with "/sso/" while pages get "/sso", without the final slash.
  const std::string pw_page = "page=login_password.html error=0 user= u2f=none csrf=<input name=csrf> prefix=/sso";
  const std::string otp_page = "page=login_otp.html error=0 user= u2f=none csrf=<input name=csrf> prefix=/sso";
  const std::string u2f_page = "page=login_u2f.html error=0 user= u2f=c2lnbi1tZQ csrf=<input name=csrf> prefix=/sso";
  // Percent-encoded form of {"keyHandle":"a2V5"}; the other two members are absent, which the
  // decoder allows.
  const std::string u2f_json = "u2f_response=%7B%22keyHandle%22%3A%22a2V5%22%7D";
  // The rows follow the steps: first GET, password, OTP, U2F, then failures. A first GET takes its
  // target from r, where "%2Fsso%2F%3Fs%3Da" is "/sso/?s=a". Targets decoding to "//", "/\" or
  // "/", tab, "/" are refused, since browsers read each as the start of another host. A requested
  // method other than exactly "u2f" leads to the OTP page, even "U2F". A form that lacks what its
  // step needs shows that step's page again without an error mark.
  std::vector<Case> cases = {
      {.name = "first GET without r",
       .method = "GET",
       .target = "/sso/login",
       .outcome = kFailure,
       .status = 400,
       .body = "bad request\n",
       .log = "login error: bad request"},
      {.name = "first GET, r with two slashes",
       .method = "GET",
       .target = "/sso/login?r=%2F%2Fevil.example",
       .outcome = kFailure,
       .status = 400,
       .body = "bad request\n",
       .log = "login error: bad request"},
      {.name = "first GET, r with slash and backslash",
       .method = "GET",
       .target = "/sso/login?r=%2F%5Cevil.example",
       .outcome = kFailure,
       .status = 400,
       .body = "bad request\n",
       .log = "login error: bad request"},
      {.name = "first GET, r with a tab",
       .method = "GET",
       .target = "/sso/login?r=%2F%09%2Fevil.example",
       .outcome = kFailure,
       .status = 400,
       .body = "bad request\n",
       .log = "login error: bad request"},
      {.name = "first GET, r acceptable",
       .method = "GET",
       .target = "/sso/login?r=%2Fsso%2F%3Fs%3Da",
       .outcome = kPage,
       .status = 200,
       .body = pw_page,
       .saved_state = loginStatePassword,
       .saved_redir = "/sso/?s=a"},
      {.name = "GET with Redir set keeps it",
       .stored = loginStatePassword,
       .method = "GET",
       .target = "/sso/login?r=%2Fother",
       .outcome = kPage,
       .status = 200,
       .body = pw_page,
       .saved_state = loginStatePassword,
       .saved_redir = "/sso/?s=a"},
      {.name = "other method",
       .stored = loginStatePassword,
       .method = "PUT",
       .target = "/sso/login",
       .form = password_form,
       .outcome = kPage,
       .status = 200,
       .body = "page=login_password.html error=0 user=user1 u2f=none csrf=<input name=csrf> prefix=/sso",
       .saved_state = loginStatePassword,
       .saved_redir = "/sso/?s=a"},
      {.name = "POST without password",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = "username=user1",
       .outcome = kPage,
       .status = 200,
       .body = "page=login_password.html error=0 user=user1 u2f=none csrf=<input name=csrf> prefix=/sso",
       .saved_state = loginStatePassword,
       .saved_redir = "/sso/?s=a"},
      {.name = "password accepted",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {OKReply()},
       .outcome = kSuccess,
       .status = 302,
       .auth_calls = 1},
      {.name = "password needs U2F",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {U2FReply(Challenge())},
       .outcome = kPage,
       .status = 200,
       .body = u2f_page,
       .saved_state = loginStateU2F,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "password needs OTP",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {Reply(Status::StatusInsufficientCredentials, "otp")},
       .outcome = kPage,
       .status = 200,
       .body = otp_page,
       .saved_state = loginStateOTP,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "password needs a method not exactly u2f",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {Reply(Status::StatusInsufficientCredentials, "U2F")},
       .outcome = kPage,
       .status = 200,
       .body = otp_page,
       .saved_state = loginStateOTP,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "password refused",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {Reply(Status::StatusError)},
       .outcome = kPage,
       .status = 200,
       .body = "page=login_password.html error=1 user=user1 u2f=none csrf=<input name=csrf> prefix=/sso",
       .saved_state = loginStatePassword,
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "OTP accepted",
       .stored = loginStateOTP,
       .method = "POST",
       .target = "/sso/login",
       .form = "otp=123456",
       .replies = {OKReply()},
       .outcome = kSuccess,
       .status = 302,
       .auth_calls = 1},
      {.name = "OTP refused",
       .stored = loginStateOTP,
       .method = "POST",
       .target = "/sso/login",
       .form = "otp=123456",
       .replies = {Reply(Status::StatusError)},
       .outcome = kPage,
       .status = 200,
       .body = "page=login_otp.html error=1 user= u2f=none csrf=<input name=csrf> prefix=/sso",
       .saved_state = loginStateOTP,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "OTP step, GET",
       .stored = loginStateOTP,
       .method = "GET",
       .target = "/sso/login",
       .outcome = kPage,
       .status = 200,
       .body = otp_page,
       .saved_state = loginStateOTP,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a"},
      {.name = "OTP step, password form",
       .stored = loginStateOTP,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .outcome = kPage,
       .status = 200,
       .body = otp_page,
       .saved_state = loginStateOTP,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a"},
      {.name = "U2F response not JSON",
       .stored = loginStateU2F,
       .method = "POST",
       .target = "/sso/login",
       .form = "u2f_response=%7Bnope",
       .outcome = kFailure,
       .status = 500,
       .log = "login error: [json.exception.parse_error.101]"},
      {.name = "U2F accepted",
       .stored = loginStateU2F,
       .method = "POST",
       .target = "/sso/login",
       .form = u2f_json,
       .replies = {OKReply()},
       .outcome = kSuccess,
       .status = 302,
       .auth_calls = 1},
      {.name = "U2F refused",
       .stored = loginStateU2F,
       .method = "POST",
       .target = "/sso/login",
       .form = u2f_json,
       .replies = {Reply(Status::StatusError)},
       .outcome = kPage,
       .status = 200,
       .body = "page=login_u2f.html error=1 user= u2f=c2lnbi1tZQ csrf=<input name=csrf> prefix=/sso",
       .saved_state = loginStateU2F,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a",
       .auth_calls = 1},
      {.name = "U2F step, GET",
       .stored = loginStateU2F,
       .method = "GET",
       .target = "/sso/login",
       .outcome = kPage,
       .status = 200,
       .body = u2f_page,
       .saved_state = loginStateU2F,
       .saved_user = "user1",
       .saved_redir = "/sso/?s=a"},
      {.name = "auth client error at password",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {platform::Fail(client_error)},
       .outcome = kFailure,
       .status = 503,
       .body = unavailable,
       .log = "login error: " + client_error.String(),
       .auth_calls = 1},
      {.name = "auth client error at OTP",
       .stored = loginStateOTP,
       .method = "POST",
       .target = "/sso/login",
       .form = "otp=1",
       .replies = {platform::Fail(client_error)},
       .outcome = kFailure,
       .status = 503,
       .body = unavailable,
       .log = "login error: " + client_error.String(),
       .auth_calls = 1},
      {.name = "auth client error at U2F",
       .stored = loginStateU2F,
       .method = "POST",
       .target = "/sso/login",
       .form = u2f_json,
       .replies = {platform::Fail(client_error)},
       .outcome = kFailure,
       .status = 503,
       .body = unavailable,
       .log = "login error: " + client_error.String(),
       .auth_calls = 1},
      {.name = "cookie not readable starts afresh",
       .method = "GET",
       .target = "/sso/login?r=%2F",
       .outcome = kPage,
       .status = 200,
       .body = pw_page,
       .log = "login: starting afresh over an unreadable login session: securecookie: the value is not valid",
       .saved_state = loginStatePassword,
       .saved_redir = "/",
       .bad_cookie = true},
      {.name = "rendering fails",
       .stored = loginStatePassword,
       .method = "GET",
       .target = "/sso/login",
       .outcome = kFailure,
       .status = 500,
       .body = "template broke\n",
       .log = "login error: template broke",
       .fail_render = true},
      {.name = "saving before a page fails",
       .stored = loginStatePassword,
       .method = "GET",
       .target = "/sso/login",
       .outcome = kFailure,
       .status = 500,
       .body = "securecookie: the value is too long\n",
       .log = "error saving login session: securecookie: the value is too long",
       .fail_save = true},
      {.name = "saving at success fails",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {OKReply()},
       .outcome = kFailure,
       .status = 500,
       .body = "securecookie: no key\n",
       .log = "login error saving session: securecookie: no key",
       .auth_calls = 1,
       .fail_delete = true},
      {.name = "login callback fails",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {OKReply()},
       .outcome = kFailure,
       .status = 500,
       .body = "keystore unavailable\n",
       .log = "login callback error: keystore unavailable: user=user1",
       .auth_calls = 1,
       .fail_callback = true},
      {.name = "login callback's backend fails",
       .stored = loginStatePassword,
       .method = "POST",
       .target = "/sso/login",
       .form = password_form,
       .replies = {OKReply()},
       .outcome = kFailure,
       .status = 503,
       .body = unavailable,
       .log = "login callback error: keystore unavailable: user=user1",
       .auth_calls = 1,
       .fail_callback = true,
       .callback_backend = true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row an empty store and auth client. The log and the callback calls belong to the
    // fixture and would otherwise carry over from the row before.
    Build("");
    log_.clear();
    calls_.clear();
    // Set after Build, because the switches sit in the store that Build has just made.
    store_->fail_save = c.fail_save;
    store_->fail_delete = c.fail_delete;
    // Assigned in both cases, so that an error from an earlier row is taken back.
    render_error_ = c.fail_render ? Error::New("template broke") : Error();
    callback_error_ = c.fail_callback ? Error::New("keystore unavailable") : Error();
    // Has to come after the plain error is set, since it wraps that value.
    if (c.callback_backend) callback_error_ = backendUnavailable(callback_error_);
    for (auto& reply : c.replies) auth_.replies.push_back(reply);
    std::string cookie;
    // With neither a stored session nor a bad cookie the string stays empty, and Do sends no
    // Cookie header at all.
    if (c.stored) cookie = Stored(Session(*c.stored));
    // This id is not in the map, so Load reports an error and not an absent session.
    if (c.bad_cookie) cookie = "_login=forged";

    auto w = Do(c.method, c.target, c.form, cookie);

    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(auth_.requests.size(), c.auth_calls);
    if (c.log.empty()) {
      EXPECT_THAT(log_, IsEmpty());
    } else {
      ASSERT_EQ(log_.size(), 1u);
      // Just the beginning is compared, because a JSON parser's message goes on with details that
      // the table does not pin down.
      EXPECT_THAT(log_[0], ::testing::StartsWith(c.log));
    }
    auto saved = SavedSession(w);
    switch (c.outcome) {
      case kPage:
        EXPECT_EQ(w.Body(), c.body);
        EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/html; charset=utf-8");
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->State, c.saved_state);
        // At the password step this is empty even where the page shows the posted name: the name
        // is kept in the session only once the login moves on to a second step.
        EXPECT_EQ(saved->Username, c.saved_user);
        EXPECT_EQ(saved->Redir, c.saved_redir);
        // The challenge must be kept for the U2F step and be gone in the others.
        EXPECT_EQ(saved->U2FSignRequest.has_value(), c.saved_state == loginStateU2F);
        EXPECT_THAT(calls_, IsEmpty());
        break;
      case kSuccess:
        // The success rows start from Session's default target, and this is where it must come out
        // again.
        EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/?s=a");
        EXPECT_FALSE(saved.has_value());
        ASSERT_EQ(calls_.size(), 1u);
        // The OTP and U2F forms hold no credentials, so in those rows the name and password can
        // come only from the stored session.
        EXPECT_EQ(calls_[0].username, "user1");
        EXPECT_EQ(calls_[0].password, "pw1");
        EXPECT_EQ(calls_[0].userinfo, OKReply().UserInfo);
        break;
      case kFailure:
        // An empty body means that it is not compared, as for the U2F answer that is not JSON,
        // whose reply text comes from the parser.
        if (!c.body.empty()) {
          EXPECT_EQ(w.Body(), c.body);
        }
        EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        // Error texts can contain foreign input, so the browser is told not to guess another type
        // for them.
        EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
        // Nothing is saved: what the step changed is lost.
        EXPECT_FALSE(saved.has_value());
        break;
    }
  }
}

// Wrong passwords past the free ones block the name: refused with 429
// before the auth server is asked, until the block ends.
TEST_F(LoginTest, GuessedPasswordsAreBlocked) {
  limiter_ = std::make_shared<AttemptLimiter>(AttemptLimiterOptions{}, clock_);
  // The handler from the constructor has no limiter; building again hands it over. The cookie is
  // stored afterwards because this also replaces the store.
  Build("");
  const std::string cookie = Stored(Session(loginStatePassword));
  // Six wrong passwords, i = 0 to 5, are each passed on and answered with the page. The sixth
  // failure starts the block, so the seventh try is the first to be refused.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auth_.replies.push_back(Reply(Status::StatusError));
    auto w = Do("POST", "/sso/login", "username=user1&password=guess" + std::to_string(i), cookie);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_THAT(w.Body(), ::testing::StartsWith("page=login_password.html error=1"));
  }
  // Drops what the earlier tries may have logged, so that the refusal's own line can be counted.
  log_.clear();
  auto refused = Do("POST", "/sso/login", "username=user1&password=another", cookie);
  EXPECT_EQ(refused.Code(), 429);
  EXPECT_EQ(refused.Body(), "Too many attempts; try again in 1 minutes.\n");
  // Still 6: the refused try did not reach the auth server, for which no reply was queued either.
  EXPECT_EQ(auth_.requests.size(), 6u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], ::testing::StartsWith("login blocked: too many failed attempts: user=user1 client="));
  // Another name is still asked about; the blocked one after its minute.
  auth_.replies.push_back(Reply(Status::StatusError));
  EXPECT_EQ(Do("POST", "/sso/login", "username=user2&password=x", cookie).Code(), 200);
  // Exactly one minute is enough: the block is over at its end and not a moment later.
  clock_.Advance(std::chrono::minutes(1));
  auth_.replies.push_back(OKReply());
  EXPECT_EQ(Do("POST", "/sso/login", "username=user1&password=right", cookie).Code(), 302);
  // Six guesses, one try for the other name and one after the block make 8.
  EXPECT_EQ(auth_.requests.size(), 8u);
}

// The second step's cookie is no bearer for unlimited codes: replayed
// after each wrong code, it allows five, then the user goes back to the
// password page, and the replayed cookie no longer reaches the auth server.
TEST_F(LoginTest, ASecondStepAllowsFiveCodesWhateverCookieIsReplayed) {
  limiter_ = std::make_shared<AttemptLimiter>(AttemptLimiterOptions{}, clock_);
  Build("");
  LoginSession otp = Session(loginStateOTP);
  // The same value comes back with each replay of this cookie, so wrong codes can be counted
  // together although the stored session itself does not change.
  otp.Attempt = "attempt-1";
  const std::string cookie = Stored(otp);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auth_.replies.push_back(Reply(Status::StatusError));
    auto w = Do("POST", "/sso/login", "otp=00000" + std::to_string(i), cookie);
    EXPECT_EQ(w.Code(), 200);
    auto saved = SavedSession(w);
    ASSERT_TRUE(saved);
    // Codes 1 to 4 leave the user at the OTP page. The fifth wrong one goes back to the password
    // page and forgets the user name, but keeps the destination.
    if (i < 5) {
      EXPECT_THAT(w.Body(), ::testing::StartsWith("page=login_otp.html error=1"));
      EXPECT_EQ(saved->State, loginStateOTP);
    } else {
      EXPECT_THAT(w.Body(), ::testing::StartsWith("page=login_password.html error=1"));
      EXPECT_EQ(saved->State, loginStatePassword);
      EXPECT_EQ(saved->Username, "");
      EXPECT_EQ(saved->Redir, "/sso/?s=a");
    }
  }
  // No reply is queued for this sixth code: it must be turned away before the auth server, whose
  // count stays at 5.
  auto replayed = Do("POST", "/sso/login", "otp=000006", cookie);
  EXPECT_THAT(replayed.Body(), ::testing::StartsWith("page=login_password.html error=1"));
  EXPECT_EQ(auth_.requests.size(), 5u);

  // A new password step starts a new attempt with codes of its own.
  auth_.replies.push_back(Reply(Status::StatusInsufficientCredentials, "otp"));
  // Stored reuses its key, so from here on the earlier cookie names this password session. The
  // replay above therefore has to come first.
  auto again = Do("POST", "/sso/login", "username=user1&password=pw1", Stored(Session(loginStatePassword)));
  auto next = SavedSession(again);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->State, loginStateOTP);
  // The identifier is made when the password step hands over to the second step, since the session
  // posted here had none set by the test.
  EXPECT_FALSE(next->Attempt.empty());
  EXPECT_NE(next->Attempt, "attempt-1");
}

TEST_F(LoginTest, UndecodableU2FResponseAnswersWithTheDecodersMessage) {
  // "%5B1%5D" is "[1]": valid JSON of the wrong kind, which fails in the decoder and not in the
  // parser.
  auto w = Do("POST", "/sso/login", "u2f_response=%5B1%5D", Stored(Session(loginStateU2F)));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "json: cannot unmarshal array into a U2F sign response\n");
  EXPECT_THAT(auth_.requests, IsEmpty());
}

// What the step sends to the auth server, at each step.
TEST_F(LoginTest, AuthRequestsCarryTheStoredCredentialsAndTheDevice) {
  // The form encodes a percent sign and a space, so "p%25w%20d" must arrive as "p%w d", decoded
  // exactly once.
  auth_.replies = {Reply(Status::StatusError)};
  Do("POST", "/sso/login", "username=user1&password=p%25w%20d", Stored(Session(loginStatePassword)));
  auth_.replies.push_back(Reply(Status::StatusError));
  // Posts another user name and password next to the code; the request checked below must hold the
  // stored ones.
  Do("POST", "/sso/login", "otp=123456&username=mallory&password=x", Stored(Session(loginStateOTP)));
  auth_.replies.push_back(Reply(Status::StatusError));
  // The JSON has the three expected members and a nested "extra" one, which must be skipped
  // without an error.
  Do("POST", "/sso/login",
     "u2f_response=%7B%22keyHandle%22%3A%22k%22%2C%22signatureData%22%3A%22s%22%2C%22clientData%22%3A%22c%22%"
     "2C%22extra%22%3A%7B%22x%22%3A%5B1%5D%7D%7D",
     Stored(Session(loginStateU2F)));
  ASSERT_EQ(auth_.requests.size(), 3u);

  const auto& pw = auth_.requests[0];
  EXPECT_EQ(pw.Service, "login");
  EXPECT_EQ(pw.Username, "user1");
  EXPECT_EQ(pw.Password, "p%w d");
  EXPECT_EQ(pw.OTP, "");
  // The ID goes along with password and OTP requests too, not just with U2F answers. None is
  // configured here, so it is derived from the host.
  EXPECT_EQ(pw.U2FAppID, "https://login.example.com");
  EXPECT_FALSE(pw.U2FResponse.has_value());
  ASSERT_TRUE(pw.DeviceInfo.has_value());
  EXPECT_EQ(pw.DeviceInfo->ID, "0123456789abcdef");

  // The second factor goes with the stored user, never the posted one.
  const auto& otp = auth_.requests[1];
  EXPECT_EQ(otp.Username, "user1");
  EXPECT_EQ(otp.Password, "pw1");
  EXPECT_EQ(otp.OTP, "123456");
  EXPECT_EQ(otp.U2FAppID, "https://login.example.com");

  const auto& u2f = auth_.requests[2];
  EXPECT_EQ(u2f.Username, "user1");
  EXPECT_EQ(u2f.Password, "pw1");
  EXPECT_EQ(u2f.OTP, "");
  // The members are in the order key handle, signature data, client data, matching "k", "s" and
  // "c" in the posted JSON.
  EXPECT_EQ(u2f.U2FResponse, (auth::u2f::SignResponse{"k", "s", "c"}));
  EXPECT_TRUE(u2f.DeviceInfo.has_value());
}

// The auth server answers later, from the loop: the handler returns with
// the response unfinished, and finishes it when the answer comes; a
// continuation that is dropped unanswered abandons it.
TEST_F(LoginTest, WaitsForTheAuthServerWithoutFinishingTheResponse) {
  struct Deferred final : auth::client::AuthClient {
    // Keeping the continuation keeps the response open. Calling it finishes the response, and
    // destroying it uncalled abandons the response.
    std::vector<Done> waiting;
    void Authenticate(platform::EventLoop*, const platform::Context&, const auth::Request&, Done done) override {
      waiting.push_back(std::move(done));
    }
  };
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "dropped");
    Deferred deferred;
    // Parts left out keep their defaults. No login callback is needed, since the answered round
    // ends in a refusal and the other one in no answer.
    LoginHandlerParts parts;
    parts.deviceInfo = [](http::ResponseWriter&, http::Request&) { return auth::DeviceInfo(); };
    parts.authClient = &deferred;
    parts.store = std::make_unique<FakeStore>();
    parts.render = [](std::string_view, const pageData& d) -> Result<std::string> {
      return std::string(d.Error ? "try again" : "page");
    };
    LoginHandler handler(std::move(parts));
    // No cookie is sent, and the password post must still reach the auth server: the first step
    // does not need a stored session.
    http::Request r = http::NewRequest("POST", "/login", "username=u&password=p");
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::ResponseRecorder w;
    int after = 0;
    {
      // The response stays open as long as someone holds it. Finishing this one at the end of the
      // block leaves the handler's own hold as the only reason why it is unfinished below.
      auto own = w.Defer();  // the server's own, while the handler runs
      handler.ServeHTTP(w, r);
      w.AfterResponse([&] { ++after; });
      own.Finish();
    }
    ASSERT_EQ(deferred.waiting.size(), 1u);
    EXPECT_FALSE(w.Finished());
    EXPECT_EQ(after, 0);
    if (answered) {
      // Answering runs the rest of the handler inside this call, so the response can be checked
      // straight away.
      deferred.waiting[0](Reply(Status::StatusError));
    } else {
      // Destroys the continuation without an answer. The response must still end, and its
      // follow-up run once, or the connection would wait for ever.
      deferred.waiting.clear();
    }
    EXPECT_TRUE(w.Finished());
    EXPECT_EQ(after, 1);
    EXPECT_EQ(w.Abandoned(), !answered);
    if (answered) {
      EXPECT_EQ(w.Code(), 200);
      EXPECT_EQ(w.Body(), "try again");
    }
  }
}

TEST_F(LoginTest, U2FAppIDComesFromTheConfigurationOrTheHost) {
  struct Case {
    std::string configured;
    std::string host;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "login.example.com:8443", "https://login.example.com:8443"},
           {"", "login.example.com", "https://login.example.com"},
           {"https://sso.example.com", "login.example.com:8443", "https://sso.example.com"},
       }) {
    SCOPED_TRACE(c.host + " " + c.configured);
    // The ID is given to the handler when it is built, so each case needs a new one.
    Build(c.configured);
    auth_.requests.clear();
    auth_.replies = {Reply(Status::StatusError)};
    Do("POST", "/sso/login", "username=u&password=p", Stored(Session(loginStatePassword)), c.host);
    ASSERT_EQ(auth_.requests.size(), 1u);
    EXPECT_EQ(auth_.requests[0].U2FAppID, c.want);
  }
}

TEST_F(LoginTest, ExpiredSessionStartsAgainWithoutTarget) {
  std::string cookie = Stored(Session(loginStateOTP));
  // Moves the clock to exactly the expiry, the first moment at which the session no longer counts.
  clock_.Advance(defaultLoginSessionLifetime);  // valid only strictly before the expiry

  auto otp = Do("POST", "/sso/login", "otp=123456", cookie);
  EXPECT_EQ(otp.Code(), 200);
  EXPECT_THAT(otp.Body(), AllOf(HasSubstr("page=login_password.html"), HasSubstr(" expired")));
  EXPECT_THAT(auth_.requests, IsEmpty());
  auto fresh = SavedSession(otp);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->State, loginStatePassword);
  // The target goes with the expired session, and this form has no r to bring one back.
  EXPECT_EQ(fresh->Redir, "");
  ASSERT_TRUE(fresh->ExpiringSession.has_value());
  // The new session's lifetime counts from now and not from the expired one.
  EXPECT_EQ(fresh->ExpiringSession->Expiry, clock_.Now() + defaultLoginSessionLifetime);

  auth_.replies = {OKReply()};
  store_->sessions["again"] = *fresh;
  auto done = Do("POST", "/sso/login", "username=user1&password=pw1", "_login=again");
  EXPECT_EQ(done.Code(), 302);
  // With no target known, a successful login leads to the configured prefix.
  EXPECT_EQ(done.ResultHeader().Get("Location"), "/sso/");
}

// Two tabs share the one "_login" cookie; each form brings back its own
// destination, and a form left open after a login elsewhere still leads to
// its own service.
TEST_F(LoginTest, EachFormCarriesItsOwnDestination) {
  auto a = Do("GET", "/sso/login?r=%2Fsso%2F%3Fs%3Dapp");
  ASSERT_TRUE(SavedSession(a).has_value());
  // Page data names the target and its service, so that the form can send the target back as r.
  // FakePage does not print them, hence the look at pages_.
  EXPECT_EQ(pages_.back().Target, "/sso/?s=app");
  EXPECT_EQ(pages_.back().ServiceName, "app");
  std::string cookie = Stored(*SavedSession(a));

  // Opens a second tab with another r on tab A's cookie: the page gets the new target, the session
  // keeps the first one.
  auto b = Do("GET", "/sso/login?r=%2Fsso%2F%3Fs%3Dwiki", "", cookie);
  EXPECT_EQ(pages_.back().Target, "/sso/?s=wiki");
  EXPECT_EQ(pages_.back().ServiceName, "wiki");
  EXPECT_EQ(SavedSession(b)->Redir, "/sso/?s=app");  // the remembered one is unchanged

  struct Case {
    std::string name;
    std::string form;
    std::string location;
  };
  // A posted r that is acceptable wins over the remembered target. A missing or refused one falls
  // back to the session's "/sso/?s=app", so a bad r does not fail the login.
  for (const Case& c : std::vector<Case>{
           {"tab B's form", "r=%2Fsso%2F%3Fs%3Dwiki", "/sso/?s=wiki"},
           {"tab A's form", "r=%2Fsso%2F%3Fs%3Dapp", "/sso/?s=app"},
           {"a form without r", "", "/sso/?s=app"},
           {"an r that would leave the server", "r=%2F%2Fevil.example%2F", "/sso/?s=app"},
       }) {
    SCOPED_TRACE(c.name);
    auth_.replies = {OKReply()};
    // One cookie serves the four cases: the login expires it in the response, but the entry in the
    // fake store stays.
    auto w = Do("POST", "/sso/login", "username=user1&password=pw1&" + c.form, cookie);
    EXPECT_EQ(w.Code(), 302);
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.location);
  }

  // Tab A's form after tab B signed in: no "_login" cookie any more.
  auth_.replies = {OKReply()};
  // Without a session the posted r is the one source of the destination, and the password form is
  // enough to log in.
  auto stale = Do("POST", "/sso/login", "username=user1&password=pw1&r=%2Fsso%2F%3Fs%3Dapp");
  EXPECT_EQ(stale.ResultHeader().Get("Location"), "/sso/?s=app");

  // Through the second step: the OTP page carries the posted destination,
  // and the OTP form's own one wins again.
  auth_.replies = {Reply(Status::StatusInsufficientCredentials, "otp")};
  auto pw = Do("POST", "/sso/login", "username=user1&password=pw1&r=%2Fsso%2F%3Fs%3Dwiki", cookie);
  EXPECT_EQ(pages_.back().Target, "/sso/?s=wiki");
  auth_.replies = {OKReply()};
  // The session saved by the password step goes in here, and the form asks for "app" although the
  // page before it was for "wiki".
  auto otp = Do("POST", "/sso/login", "otp=123456&r=%2Fsso%2F%3Fs%3Dapp", Stored(*SavedSession(pw)));
  EXPECT_EQ(otp.ResultHeader().Get("Location"), "/sso/?s=app");
}

TEST_F(LoginTest, RestartEndsTheSecondStepAndKeepsTheDestination) {
  // Both second steps must leave for the password page in the same way, dropping credentials and
  // challenge.
  for (LoginState state : {loginStateOTP, loginStateU2F}) {
    SCOPED_TRACE(state);
    auto w = Do("POST", "/sso/login", "restart=1", Stored(Session(state, "/sso/?s=app")));
    EXPECT_EQ(w.Code(), 200);
    // The space after "user=" matters: it makes the comparison fail if a name is still shown.
    EXPECT_THAT(w.Body(), ::testing::StartsWith("page=login_password.html error=0 user= "));
    auto saved = SavedSession(w);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->State, loginStatePassword);
    EXPECT_EQ(saved->Username, "");
    EXPECT_EQ(saved->Password, "");
    EXPECT_FALSE(saved->U2FSignRequest.has_value());
    EXPECT_EQ(saved->Redir, "/sso/?s=app");
    EXPECT_EQ(pages_.back().ServiceName, "app");
  }
  EXPECT_THAT(auth_.requests, IsEmpty());

  // A GET changes nothing: only the form's POST (which the CSRF middleware
  // checks) leaves the step.
  auto get = Do("GET", "/sso/login?restart=1", "", Stored(Session(loginStateOTP)));
  EXPECT_THAT(get.Body(), ::testing::StartsWith("page=login_otp.html"));
}

TEST_F(LoginTest, SecondStepWithoutItsSessionSaysItTookTooLong) {
  struct Case {
    std::string name;
    std::string form;
    std::string cookie;
    bool expired;
  };
  LoginSession old = Session(loginStateOTP);
  // One second in the past, so the session is expired without moving the clock for the other
  // cases.
  old.ExpiringSession->Expiry = clock_.Now() - std::chrono::seconds(1);
  // A posted code or U2F answer shows that the user was at a second step, so a missing or expired
  // session gets the expiry notice. A password post without a cookie may be a first try and gets
  // none; its empty fields also keep it from being sent to the auth server.
  for (const Case& c : std::vector<Case>{
           {"OTP, no cookie", "otp=123456&r=%2Fsso%2F%3Fs%3Dapp", "", true},
           {"U2F answer, no cookie", "u2f_response=%7B%7D&r=%2Fsso%2F%3Fs%3Dapp", "", true},
           {"OTP, expired session", "otp=123456&r=%2Fsso%2F%3Fs%3Dapp", Stored(old), true},
           {"password post, no cookie", "username=&password=&r=%2Fsso%2F%3Fs%3Dapp", "", false},
       }) {
    SCOPED_TRACE(c.name);
    auto w = Do("POST", "/sso/login", c.form, c.cookie);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_THAT(w.Body(), ::testing::StartsWith("page=login_password.html error=0"));
    EXPECT_EQ(pages_.back().Expired, c.expired);
    // The posted r carries the destination over the lost session, both onto the page and into the
    // new session.
    EXPECT_EQ(pages_.back().Target, "/sso/?s=app");
    ASSERT_TRUE(SavedSession(w).has_value());
    EXPECT_EQ(SavedSession(w)->Redir, "/sso/?s=app");
  }
  EXPECT_THAT(auth_.requests, IsEmpty());
}

TEST_F(LoginTest, CodeTypedWithSpacesIsSentWithout) {
  // "%20" is a space, "%09" a tab, and "+" stands for a space in form encoding, so "21+86+56"
  // arrives as "21 86 56". Spaces at the ends and between digits are taken out, giving "218656".
  for (std::string code : {"218%20656", "%20218656%20", "218%09656", "21+86+56"}) {
    SCOPED_TRACE(code);
    auth_.requests.clear();
    auth_.replies = {OKReply()};
    auto w = Do("POST", "/sso/login", "otp=" + code, Stored(Session(loginStateOTP)));
    EXPECT_EQ(w.Code(), 302);
    ASSERT_EQ(auth_.requests.size(), 1u);
    EXPECT_EQ(auth_.requests[0].OTP, "218656");
  }
}

TEST_F(LoginTest, LaterStepsDoNotExtendTheSession) {
  LoginSession s = Session(loginStatePassword);
  auto expiry = s.ExpiringSession->Expiry;
  // Well into the session but within its lifetime: an expired one would be replaced and have a new
  // expiry for that reason.
  clock_.Advance(std::chrono::seconds(200));
  auth_.replies = {Reply(Status::StatusInsufficientCredentials, "otp")};
  auto w = Do("POST", "/sso/login", "username=user1&password=pw1", Stored(s));
  auto saved = SavedSession(w);
  ASSERT_TRUE(saved.has_value());
  // A second step keeps the moment set at the start, so the whole login has one time limit and not
  // one for each page.
  EXPECT_EQ(saved->ExpiringSession->Expiry, expiry);
}

TEST_F(LoginTest, PasswordAndOTPInOneRequest) {
  // Two replies, as the handler asks twice within one request: first with the password alone,
  // then, once told that a code is needed, with the code from the same form.
  auth_.replies = {Reply(Status::StatusInsufficientCredentials, "otp"), OKReply()};
  auto w = Do("POST", "/sso/login", "username=user1&password=pw1&otp=654321", Stored(Session(loginStatePassword)));
  EXPECT_EQ(w.Code(), 302);
  EXPECT_EQ(w.ResultHeader().Get("Location"), "/sso/?s=a");
  ASSERT_EQ(auth_.requests.size(), 2u);
  // The code is held back until it has been asked for, although the form already had it.
  EXPECT_EQ(auth_.requests[0].OTP, "");
  EXPECT_EQ(auth_.requests[1].OTP, "654321");
  ASSERT_EQ(calls_.size(), 1u);
  // The user info comes from the second reply; the first one had none.
  EXPECT_EQ(calls_[0].userinfo, OKReply().UserInfo);
}

TEST_F(LoginTest, U2FWithoutSignRequestShowsThePageWithoutChallenge) {
  // The step still changes to U2F. The page is then rendered without a challenge and the session
  // saved without one.
  auth_.replies = {U2FReply(std::nullopt)};
  auto w = Do("POST", "/sso/login", "username=user1&password=pw1", Stored(Session(loginStatePassword)));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("page=login_u2f.html error=0 user= u2f=none"));
  auto saved = SavedSession(w);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->State, loginStateU2F);
  EXPECT_FALSE(saved->U2FSignRequest.has_value());
}

TEST_F(LoginTest, SuccessDeletesTheLoginCookieBeforeTheCallbacksCookies) {
  auth_.replies = {OKReply()};
  auto w = Do("POST", "/sso/login", "username=user1&password=pw1", Stored(Session(loginStatePassword)));
  EXPECT_EQ(w.Code(), 302);
  // Checks order as well as content: the login cookie is expired before the callback adds its own,
  // and no further cookie is set.
  EXPECT_THAT(w.ResultHeader().Values("Set-Cookie"),
              ElementsAre("_login=; Max-Age=0; HttpOnly; Secure", "_auth=new; Path=/sso/; HttpOnly; Secure"));
  EXPECT_EQ(w.Body(), "");  // no body after a POST
}

TEST_F(LoginTest, RedirectTargetAtSuccess) {
  struct Case {
    std::string redir;
    std::string location;
  };
  // The path is cleaned first and the result then checked. "/sso/./a//b/../c/" loses ".", the
  // double slash and "b/..", giving "/sso/a/c/" with its final slash kept. "/a/../\evil.example"
  // becomes "/\evil.example", which is refused, so the prefix is used. "/a/..//evil.example"
  // becomes a path on this server. The query takes no part in the cleaning, so "/x/../y" in it
  // stays.
  for (const auto& c : std::vector<Case>{
           {"/sso/?s=a", "/sso/?s=a"},
           {"/sso/logout?", "/sso/logout?"},
           {"/sso/logout", "/sso/logout"},
           {"", "/sso/"},
           {"/sso/./a//b/../c/?d=/x/../y&e=%2F", "/sso/a/c/?d=/x/../y&e=%2F"},
           {"/a/..", "/"},
           {"/a/../\\evil.example", "/sso/"},  // browsers read "/\" as "//"
           {"/a/../\\evil.example?x", "/sso/"},
           {"/a/..//evil.example", "/evil.example"},
           {"/sso/?u=\\evil", "/sso/?u=\\evil"},  // the query is left alone
       }) {
    SCOPED_TRACE(c.redir);
    Build("");
    auth_.replies = {OKReply()};
    // The targets are stored directly, so they skip the check made on a first GET and show what
    // the success step does by itself.
    auto w = Do("POST", "/sso/login", "username=user1&password=pw1", Stored(Session(loginStatePassword, c.redir)));
    EXPECT_EQ(w.Code(), 302);
    EXPECT_EQ(w.ResultHeader().Get("Location"), c.location);
  }
}

TEST_F(LoginTest, FormBodyOverOneMebibyteIsRefused) {
  std::string cookie = Stored(Session(loginStatePassword));
  std::string form = "username=user1&password=pw1&pad=";
  // One byte over the limit. The padding goes into a field of its own, so the credentials at the
  // front stay complete.
  form.resize(kMaxLoginBodyBytes + 1, 'x');
  auto big = Do("POST", "/sso/login", form, cookie);
  EXPECT_EQ(big.Code(), 413);
  EXPECT_EQ(big.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(auth_.requests, IsEmpty());

  // One byte shorter is exactly the limit, which is still accepted: the form is read and the
  // password passed on.
  form.resize(kMaxLoginBodyBytes);
  auth_.replies = {Reply(Status::StatusError)};
  auto limit = Do("POST", "/sso/login", form, cookie);
  EXPECT_EQ(limit.Code(), 200);
  EXPECT_EQ(auth_.requests.size(), 1u);
}

TEST_F(LoginTest, LoginURLRemembersTheRequest) {
  struct Case {
    std::string target;
    std::string want;
  };
  // Path, "?" and query are joined and escaped as one value. The "?" is there even without a
  // query, so "/sso/logout" ends in "%3F". The path keeps its own escapes, so "%20" turns into
  // "%2520" and comes back as "%20" after one decoding. The raw space in the query becomes "+".
  for (const auto& c : std::vector<Case>{
           {"/sso/logout", "/sso/login?r=%2Fsso%2Flogout%3F"},
           {"/sso/?s=svc.example.com%2F&d=https%3A%2F%2Fsvc&n=1 2",
            "/sso/login?r=%2Fsso%2F%3Fs%3Dsvc.example.com%252F%26d%3Dhttps%253A%252F%252Fsvc%26n%3D1+2"},
           {"/sso/a%20b%3Fc", "/sso/login?r=%2Fsso%2Fa%2520b%253Fc%3F"},
           {"/sso/~x_y-z.html", "/sso/login?r=%2Fsso%2F~x_y-z.html%3F"},
       }) {
    SCOPED_TRACE(c.target);
    // NewRequest refuses a space in a target; put it into the query by hand.
    std::string target = c.target;
    std::string raw_query;
    // Splits at the first question mark; what follows is put into the request as it stands.
    if (size_t q = target.find('?'); q != std::string::npos) {
      raw_query = target.substr(q + 1);
      target.resize(q);
    }
    http::Request r = http::NewRequest("GET", target);
    r.raw_query = raw_query;
    EXPECT_EQ(handler_->makeLoginURL(r), c.want);
  }
}

// The login URL leads back through a first GET that accepts its target.
TEST_F(LoginTest, LoginURLRoundTrip) {
  http::Request guarded = http::NewRequest("GET", "/sso/a%20b?s=x%2Fy&d=1");
  // The GET decodes r once, which undoes the escaping done by makeLoginURL, so the saved target
  // equals the original request's.
  auto first = Do("GET", handler_->makeLoginURL(guarded));
  ASSERT_EQ(first.Code(), 200);
  auto saved = SavedSession(first);
  ASSERT_TRUE(saved.has_value());
  store_->sessions["rt"] = *saved;
  auth_.replies = {OKReply()};
  auto done = Do("POST", "/sso/login", "username=user1&password=pw1", "_login=rt");
  // The escapes in the path and in the query must come out unchanged, or the user would land at
  // another resource.
  EXPECT_EQ(done.ResultHeader().Get("Location"), "/sso/a%20b?s=x%2Fy&d=1");
}

TEST(AcceptableRedirectTargetTest, Table) {
  struct Case {
    std::string target;
    bool ok;
  };
  // A target has to start with one slash and not with "//" or "/\". Its path may hold no
  // backslash. Spaces and control characters, 0x7f included, are refused in the query too, whereas
  // a backslash there is accepted.
  for (const auto& c : std::vector<Case>{
           {"/", true},
           {"/sso/?s=a&d=https://x/", true},
           {"/sso/?q=a\\b", true},  // a backslash in the query is data
           {"", false},
           {"sso/", false},
           {"https://evil.example/", false},
           {"//evil.example", false},
           {"/\\evil.example", false},
           {"/\t/evil.example", false},
           {"/a/\n/b", false},
           {"/a b", false},
           {"/a?b c", false},
           {"/a?b\x7f", false},
           {"/a/..\\evil", false},
           {"/a\\b?c", false},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(acceptableRedirectTarget(c.target), c.ok);
  }
}

TEST(DecodeU2FSignResponseTest, Table) {
  struct Case {
    std::string json;
    std::optional<auth::u2f::SignResponse> want;  // nullopt: an error
    std::string error;                            // its beginning
  };
  // Members that are missing or null stay empty, unknown ones are skipped whatever their shape,
  // and a "keyHandle" nested in one is not taken. A known member that is no string is an error, as
  // is text after the object. The rows with 100000 brackets check that deep nesting ends in an
  // error: at the top level the first bracket already settles it, inside an object the input turns
  // out to be incomplete.
  for (const auto& c : std::vector<Case>{
           {R"({"keyHandle":"k","signatureData":"s","clientData":"c"})", auth::u2f::SignResponse{"k", "s", "c"}},
           {R"({"clientData":"c","errorCode":0,"x":{"keyHandle":"no"},"y":[[{"a":1}]]})",
            auth::u2f::SignResponse{"", "", "c"}},
           {R"({"keyHandle":null})", auth::u2f::SignResponse{}},
           {"null", auth::u2f::SignResponse{}},
           {"{}", auth::u2f::SignResponse{}},
           {R"({"keyHandle":1})", std::nullopt, "json: cannot unmarshal number into the string member keyHandle"},
           {R"({"keyHandle":{"a":"b"}})", std::nullopt, "json: cannot unmarshal object into the string member"},
           {R"("text")", std::nullopt, "json: cannot unmarshal string into a U2F sign response"},
           {"[]", std::nullopt, "json: cannot unmarshal array"},
           {"{nope", std::nullopt, "[json.exception.parse_error.101]"},
           {R"({"keyHandle":"k"} x)", std::nullopt, "[json.exception.parse_error.101]"},
           {"", std::nullopt, "[json.exception.parse_error.101]"},
           {std::string(100000, '['), std::nullopt, "json: cannot unmarshal array"},
           {"{\"a\":" + std::string(100000, '['), std::nullopt, "[json.exception.parse_error.101]"},
           {"{\"keyHandle\":\"\xff\"}", std::nullopt, "[json.exception.parse_error.101]"},
       }) {
    // Shortened because two of the inputs are over 100000 characters long.
    SCOPED_TRACE(c.json.substr(0, 60));
    auto got = decodeU2FSignResponse(c.json);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // The parser's messages continue with the position and cause, so just their beginning is
      // compared.
      EXPECT_THAT(std::string(got.error().message()), ::testing::StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace sso::server::login
