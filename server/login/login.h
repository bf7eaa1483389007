// The login flow behind prefix + "/login": user name and password, then,
// when the auth server asks for one, a second factor (one-time password or
// U2F signature). Progress lives in the browser's "_login" cookie, which is
// always encrypted because it carries the password until the login ends.
//
// A LoginHandler is built once at start-up and is read-only afterwards, so
// any number of requests may be served at once. The objects it refers to
// (auth client, device manager) must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/client/client.h"
#include "auth/protocol.h"
#include "httputil/expiring_session.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "server/login/attempt_limiter.h"
#include "server/pages/pages.h"

namespace sso::server::device {
class Manager;
}

namespace sso::server::login {

using platform::Error;
using platform::Result;
namespace http = platform::http;

// Not configurable; set once when a login session starts, never extended.
inline constexpr std::chrono::seconds defaultLoginSessionLifetime{300};

// Larger form bodies are refused with 413 before anything else happens:
// the HTTP server's own limit is larger and serves other routes.
inline constexpr size_t kMaxLoginBodyBytes = 1 << 20;

// "bad request": the first GET of a login carries no acceptable "r". A
// client's mistake (a bookmarked step, a hand-made link): answered 400.
extern const Error errBadRequest;

// What a browser is told, with status 503, when a backend the login needs
// (the auth server, the key store) fails: its error names sockets, hosts
// and library details that are for the log only.
inline constexpr std::string_view kServiceUnavailableMessage = "The sign-in service is unavailable; try again later.";

// `err` with the same message, marked as a failure of such a backend.
Error backendUnavailable(const Error& err);
// Whether `err` was marked by backendUnavailable.
bool isBackendUnavailable(const Error& err);

// The notice on the password page when a login's second step arrives after
// its session ended (expired, or the browser dropped the cookie).
inline constexpr std::string_view kLoginExpiredNotice = "Your sign-in took too long; please start again.";

enum LoginState : int {
  loginStateNone = 0,      // a step's result only: send the page it produced
  loginStatePassword = 1,  // waiting for user name and password
  loginStateOTP = 2,       // password accepted, waiting for a one-time password
  loginStateU2F = 3,       // password accepted, waiting for a U2F signature
  loginStateSuccess = 4,   // a step's result only: the login is complete
};

// The login progress of one browser. Only the states 1 to 3 are stored.
struct LoginSession {
  // Absent only in a record that was stored without one; such a session is
  // not valid.
  std::optional<httputil::ExpiringSession> ExpiringSession;
  LoginState State = loginStatePassword;
  std::string Redir;  // where to go when the login completes
  std::string Username;
  std::string Password;
  std::optional<auth::u2f::SignRequest> U2FSignRequest;
  std::optional<auth::UserInfo> UserInfo;
  // The second-factor attempt that the accepted password started (a random
  // id); the attempt limiter counts its codes.
  std::string Attempt;

  bool Valid(const platform::Clock& clock) const {
    return httputil::Valid(ExpiringSession ? &*ExpiringSession : nullptr, clock);
  }
};

// The cookie form of a login session. The password travels in base64, so
// any bytes survive the JSON text. from_json throws nlohmann's exceptions
// on a bad shape (the session store catches them); it keeps any State
// number, and a session whose state is not 1, 2 or 3 is treated as absent.
void to_json(nlohmann::json& j, const LoginSession& s);
void from_json(const nlohmann::json& j, LoginSession& s);

// A new session in the password step, expiring defaultLoginSessionLifetime
// from now.
LoginSession newLoginSession(const platform::Clock& clock = platform::SystemClock());

// Called once per completed login, before the redirect is written; it may
// add headers (cookies) to the response. It answers through `done`, once,
// on the request's loop (at once, or after work it handed to the loop's
// blocking pool); the login fails with the error it gives.
using loginCallbackDone = std::move_only_function<void(Result<void>)>;
using loginCallbackFunc = std::function<void(http::ResponseWriter& w, http::Request& r, const std::string& username,
                                             const std::string& password, const std::optional<auth::UserInfo>& userinfo,
                                             loginCallbackDone done)>;

// The device description of a request; may set the device cookie on `w`.
using deviceInfoFunc = std::function<auth::DeviceInfo(http::ResponseWriter& w, http::Request& r)>;

// The data a login page reads; CSRFField and URLPrefix are filled by the
// handler when it renders.
using pageData = pages::PageData;

// Renders the named page template into memory.
using pageRenderer = std::function<Result<std::string>(std::string_view name, const pageData& data)>;

// The CSRF hidden-field markup for a request; empty when CSRF is off.
using csrfFieldFunc = std::function<std::string(http::Request& r)>;

// The allowed service that a login target (a remembered "r") asks for a
// ticket to, or "" when the target names none or one that may not have
// tickets. The password page names it.
using targetServiceFunc = std::function<std::string(std::string_view target)>;

// Where login sessions are kept between requests (the "_login" cookie).
// Implementations are thread-safe.
class LoginSessionStore {
 public:
  virtual ~LoginSessionStore() = default;
  // nullopt when the request carries no login session; an error when it
  // carries a "_login" cookie that cannot be verified or decoded.
  [[nodiscard]] virtual Result<std::optional<LoginSession>> Load(http::Request& r) const = 0;
  // Adds the Set-Cookie header that stores `s`.
  [[nodiscard]] virtual Result<void> Save(http::Request& r, http::ResponseWriter& w, const LoginSession& s) const = 0;
  // Adds the Set-Cookie header that deletes the cookie.
  [[nodiscard]] virtual Result<void> Delete(http::Request& r, http::ResponseWriter& w) const = 0;
};

// The "_login" cookie store over the session secrets (each string a key,
// paired as authentication and encryption keys). Pairs without an
// encryption key get one derived from their authentication key, so the
// cookie is always encrypted. Fails when no pair can write.
[[nodiscard]] Result<std::unique_ptr<LoginSessionStore>> newCookieLoginSessionStore(
    const std::vector<std::string>& sessionSecrets, const platform::Clock& clock = platform::SystemClock());

// Everything a LoginHandler is made of; newLoginHandler fills it from the
// configuration, tests fill it with fakes.
struct LoginHandlerParts {
  loginCallbackFunc loginCallback;
  deviceInfoFunc deviceInfo;
  auth::client::AuthClient* authClient = nullptr;  // not owned
  std::string authService;
  std::string u2fAppID;   // may be empty: then "https://" + Host
  std::string urlPrefix;  // trailing "/" are removed
  std::unique_ptr<LoginSessionStore> store;
  pageRenderer render;
  csrfFieldFunc csrfField;          // may be empty: no CSRF field
  targetServiceFunc targetService;  // may be empty: no service is named
  // May be null: no limits (tests of other things).
  std::shared_ptr<AttemptLimiter> limiter;
  const platform::Clock* clock = &platform::SystemClock();
};

class LoginHandler {
 public:
  explicit LoginHandler(LoginHandlerParts parts);
  LoginHandler(const LoginHandler&) = delete;
  LoginHandler& operator=(const LoginHandler&) = delete;

  // The handler for prefix + "/login", any method.
  //
  // Every form of the flow carries its login's destination in the field
  // "r", and a posted acceptable "r" replaces the remembered one: the
  // "_login" state is one per browser, so without it a login finished in
  // one tab would take that tab to the service another tab asked for. A
  // POST with "restart" ends the login in progress and shows the password
  // page again (the way out of a second step; the CSRF middleware guards
  // it like every other post).
  //
  // Asynchronous: the response is finished once the auth server (and the
  // login callback) answered; see platform/http/response_writer.h.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The login URL that brings the browser back to `r` after a login:
  // prefix + "/login?r=" + the form-encoded path, "?" and raw query.
  std::string makeLoginURL(const http::Request& r) const;

  const std::string& urlPrefix() const { return urlPrefix_; }

  // The steps. Each gives the next state and, for loginStateNone, the page
  // to send, through `done` (at once, or when the auth server answered);
  // `s` must stay valid until then.
  using stepResult = Result<std::pair<LoginState, std::string>>;
  using stepDone = std::move_only_function<void(stepResult)>;
  void dispatch(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const;
  void handlePassword(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const;
  void handleOTP(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const;
  void handleU2F(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const;
  using authDone = std::move_only_function<void(Result<auth::Response>)>;
  void makeAuthRequest(http::ResponseWriter& w, http::Request& r, const std::string& username,
                       const std::string& password, const std::string& otp,
                       const std::optional<auth::u2f::SignResponse>& u2f, authDone done) const;
  [[nodiscard]] stepResult executeTemplateToBuffer(http::Request& r, std::string_view name, pageData data) const;

 private:
  struct Flow;
  // Runs the session's step, and the next while a step moves to another
  // state without a page; then answers.
  void runStep(std::shared_ptr<Flow> f) const;
  void finishLogin(std::shared_ptr<Flow> f) const;
  // The Location of the redirect at success.
  std::string successTarget(const std::string& redir) const;
  // The page data every step starts from: the destination the page's forms
  // carry (see ServeHTTP).
  pageData stepPage(http::Request& r, const LoginSession& s) const;
  // An error reply (WriteError), linking to the service of the login's
  // destination when there is one.
  void fail(http::ResponseWriter& w, http::Request& r, const LoginSession& s, std::string_view message,
            int status) const;
  // The password page with kLoginExpiredNotice.
  stepResult expiredPage(http::Request& r, const LoginSession& s) const;
  // With an attempt limiter: the refusal while `user` or the client is
  // blocked (logged), else nothing.
  Error blocked(const http::Request& r, const std::string& user) const;
  // A refused code of the second step: counted, and once the attempt has
  // no codes left, a new login on the password page.
  stepResult wrongCode(http::Request& r, LoginSession& s, pageData data, std::string_view page) const;
  // The password page of a new login (the destination kept), with the
  // failure notice: the second step's codes are used up.
  stepResult backToPassword(http::Request& r, LoginSession& s) const;
  // The second step's answer (a code, or a key's signature) to the auth
  // server, within the attempt's limits; a refusal gives `page` again.
  // `page` names a template, which outlives the call.
  void checkSecondFactor(http::ResponseWriter& w, http::Request& r, LoginSession& s, const std::string& otp,
                         const std::optional<auth::u2f::SignResponse>& u2f, pageData data, std::string_view page,
                         stepDone done) const;

  loginCallbackFunc loginCallback_;
  deviceInfoFunc deviceInfo_;
  auth::client::AuthClient* authClient_;
  std::string authService_;
  std::string u2fAppID_;
  std::string urlPrefix_;
  std::unique_ptr<LoginSessionStore> loginSessionStore_;
  pageRenderer render_;
  csrfFieldFunc csrfField_;
  targetServiceFunc targetService_;
  std::shared_ptr<AttemptLimiter> limiter_;
  const platform::Clock* clock_;
};

// The handler as the server builds it: the "_login" store from the session
// secrets (see newCookieLoginSessionStore), its own parse of the embedded
// templates, the CSRF field of the middleware around it, and the device
// description from `devMgr`. `devMgr` and `authClient` must outlive the
// handler. Fails only when the secrets give no key to write with.
[[nodiscard]] Result<std::unique_ptr<LoginHandler>> newLoginHandler(
    loginCallbackFunc loginCallback, const device::Manager& devMgr, auth::client::AuthClient& authClient,
    std::string authService, std::string u2fAppID, std::string urlPrefix,
    const std::vector<std::string>& sessionSecrets, const platform::Clock& clock = platform::SystemClock(),
    targetServiceFunc targetService = {});

// "https://" + the Host header as received, a port included.
std::string u2fAppIDFromRequest(const http::Request& r);

// Whether the first GET's "r" may be remembered: a path on this server
// ("/" first, no "/" or "\" second), without control characters or spaces,
// and without a backslash before its query. Browsers drop tabs and line
// feeds from URLs and read "\" as "/", so such targets could leave this
// server after the redirect.
bool acceptableRedirectTarget(std::string_view target);

// Decodes the browser's U2F sign response (a JSON object; members other
// than keyHandle, signatureData and clientData are ignored). The error is
// the decoder's message.
[[nodiscard]] Result<auth::u2f::SignResponse> decodeU2FSignResponse(std::string_view json);

}  // namespace sso::server::login
