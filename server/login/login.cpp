/*
 * Takes a browser through a login: a password, then a one-time code or U2F answer if the auth
 * server wants one, then the login callback and a redirect. ServeHTTP loads or starts the login
 * session and puts it in a Flow; runStep passes that to the handler for the session's state, which
 * yields a next state or a finished page. Pages go out after the session is saved, while a further
 * step runs at once within the same request. Auth server answers arrive through continuations that
 * own the Flow. The optional limiter is asked before the auth server and told the outcome
 * afterwards.
 */
#include "server/login/login.h"

#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "server/metrics/frontend_metrics.h"

namespace sso::server::login {

namespace {

// Reads the three members of a U2F sign response without building a
// document, so a hostile body costs no memory beyond its nesting depth.
class SignResponseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  auth::u2f::SignResponse response;
  std::string error;

  // A null is the one scalar accepted at the top level, so the body "null" decodes to a response
  // with three empty strings.
  bool null() override { return Scalar(nullptr, "null", true); }
  bool boolean(bool) override { return Scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, "number"); }
  bool string(string_t& s) override { return Scalar(&s, "string"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary"); }

  bool start_object(std::size_t) override { return Open("object", true); }
  bool start_array(std::size_t) override { return Open("array", false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  // Only keys directly inside the top-level object choose a field. An unknown key leaves field_
  // null, so its value is skipped whatever its type; when a key is repeated, the last string wins.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    for (auto [name, member] :
         {std::pair{"keyHandle", &response.KeyHandle}, std::pair{"signatureData", &response.SignatureData},
          std::pair{"clientData", &response.ClientData}}) {
      if (k == name) {
        field_ = member;
        field_name_ = name;
      }
    }
    return true;
  }

  // Returning false makes sax_parse return false, and decodeU2FSignResponse then reports the text
  // kept here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // A value at the top level, or inside the top-level object. A null, as
  // for a decoder into a record, leaves things as they are.
  bool Scalar(std::string* s, const char* kind, bool is_null = false) {
    if (depth_ == 0) return is_null || TypeError(kind);
    // A member given as null keeps the value it had. Any other non-string is refused:
    // {"keyHandle": 5} gives "json: cannot unmarshal number into the string member keyHandle".
    if (depth_ == 1 && field_ != nullptr && !is_null) {
      if (s == nullptr) return MemberTypeError(kind);
      *field_ = std::move(*s);
    }
    return true;
  }

  // Containers under unknown members are walked and only counted in depth_. One in place of a
  // known member, or an array at the top level, ends the parse with an error.
  bool Open(const char* kind, bool object) {
    if (depth_ == 0 && !object) return TypeError(kind);
    if (depth_ == 1 && field_ != nullptr) return MemberTypeError(kind);
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  bool TypeError(const char* kind) {
    error = fmt::format("json: cannot unmarshal {} into a U2F sign response", kind);
    return false;
  }

  bool MemberTypeError(const char* kind) {
    error = fmt::format("json: cannot unmarshal {} into the string member {}", kind, field_name_);
    return false;
  }

  // Counts the open containers. As a top-level array is refused, depth 1 always means directly
  // inside the top-level object.
  int depth_ = 0;
  // Points into this object's own response while a known member's value is awaited, and is null
  // otherwise; a copy of the reader would still write into the original.
  std::string* field_ = nullptr;
  const char* field_name_ = "";
};

}  // namespace

SSO_DEFINE_ERROR(errBadRequest, "bad request");

namespace {
// An empty tag: the payload's type alone marks an error as a backend failure.
struct BackendFailure {};
}  // namespace

// Keeps the error's text but adds the mark that next_step and finishLogin turn into a 503. No
// error, or one already marked, comes back unchanged, so applying this twice does no harm.
Error backendUnavailable(const Error& err) {
  if (!err || isBackendUnavailable(err)) return err;
  return Error::WithPayload(err.String(), BackendFailure{});
}

bool isBackendUnavailable(const Error& err) { return err.As<BackendFailure>() != nullptr; }

namespace {
// Marks the refusal of a blocked user or client: answered 429 with its
// message, logged where it was decided.
struct TooManyAttempts {};
}  // namespace

// Username, password and attempt id start empty, so assigning this over a session in progress
// drops what the earlier steps gathered. Callers that want to keep the destination carry Redir
// across themselves.
LoginSession newLoginSession(const platform::Clock& clock) {
  LoginSession s;
  s.ExpiringSession = httputil::NewExpiringSession(defaultLoginSessionLifetime, clock);
  s.State = loginStatePassword;
  return s;
}

// Optional members are written only when set, and from_json looks for them the same way; a member
// added here as optional needs the matching find there.
void to_json(nlohmann::json& j, const LoginSession& s) {
  j = nlohmann::json::object();
  if (s.ExpiringSession) j["ExpiringSession"] = *s.ExpiringSession;
  j["State"] = static_cast<int>(s.State);
  j["Redir"] = s.Redir;
  j["Username"] = s.Username;
  // A password may hold bytes that are not valid UTF-8, which nlohmann::json refuses to serialize
  // in a string, so it travels as base64.
  j["Password"] = platform::Base64Encode(s.Password, platform::Base64::kRawURL);
  if (s.U2FSignRequest) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& k : s.U2FSignRequest->RegisteredKeys) {
      keys.push_back({{"Version", k.Version}, {"KeyHandle", k.KeyHandle}, {"AppID", k.AppID}});
    }
    j["U2FSignRequest"] = {{"AppID", s.U2FSignRequest->AppID},
                           {"Challenge", s.U2FSignRequest->Challenge},
                           {"RegisteredKeys", std::move(keys)}};
  }
  if (s.UserInfo) {
    j["UserInfo"] = {{"Email", s.UserInfo->Email}, {"Shard", s.UserInfo->Shard}, {"Groups", s.UserInfo->Groups}};
  }
  if (!s.Attempt.empty()) j["Attempt"] = s.Attempt;
}

void from_json(const nlohmann::json& j, LoginSession& s) {
  // Starts from an empty session, so optional members missing from j do not survive from an
  // earlier use of s. State, Redir, Username and Password are required: at() throws without them.
  s = LoginSession();
  if (auto it = j.find("ExpiringSession"); it != j.end()) s.ExpiringSession = it->get<httputil::ExpiringSession>();
  s.State = static_cast<LoginState>(j.at("State").get<int>());
  j.at("Redir").get_to(s.Redir);
  j.at("Username").get_to(s.Username);
  auto password = platform::Base64Decode(j.at("Password").get<std::string>(), platform::Base64::kRawURL);
  // Thrown as a json exception so that a bad password encoding fails in the same way as a missing
  // member.
  if (!password) throw nlohmann::json::other_error::create(501, "bad password encoding", &j);
  s.Password = std::move(*password);
  if (auto it = j.find("U2FSignRequest"); it != j.end()) {
    auto& req = s.U2FSignRequest.emplace();
    it->at("AppID").get_to(req.AppID);
    it->at("Challenge").get_to(req.Challenge);
    for (const auto& k : it->at("RegisteredKeys")) {
      req.RegisteredKeys.push_back(
          {k.at("Version").get<std::string>(), k.at("KeyHandle").get<std::string>(), k.at("AppID").get<std::string>()});
    }
  }
  // Without this member Attempt stays empty, and checkSecondFactor, when it has a limiter, sends
  // such a session back to the password.
  if (auto it = j.find("Attempt"); it != j.end()) it->get_to(s.Attempt);
  if (auto it = j.find("UserInfo"); it != j.end()) {
    auto& info = s.UserInfo.emplace();
    it->at("Email").get_to(info.Email);
    it->at("Shard").get_to(info.Shard);
    it->at("Groups").get_to(info.Groups);
  }
}

std::string u2fAppIDFromRequest(const http::Request& r) { return "https://" + r.host; }

// Accepts only targets on this host: they must start with a single slash. Every target taken from
// a request passes through here before it is stored in a session or put on a page.
bool acceptableRedirectTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // Browsers read both "//host" and "/\host" as the address of another host.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  // Browsers drop tabs and newlines inside a URL, so "/", a tab and "/host" would turn into
  // "//host". The loop variable is unsigned because with a signed char the bytes from 0x80 up
  // would be negative and fail the first comparison.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Browsers treat a backslash in the path as a slash, but not one in the query: "/a\b" is refused
  // and "/a?b=\c" passes. Without a "?" the whole target is searched.
  return target.substr(0, target.find('?')).find('\\') == std::string_view::npos;
}

// Checks the JSON's shape, not its completeness: "{}" succeeds with three empty strings, and it is
// left to the auth server to judge them. Exceptions thrown while parsing become an error result
// here.
Result<auth::u2f::SignResponse> decodeU2FSignResponse(std::string_view json) {
  SignResponseReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const std::exception& e) {
    return platform::Fail(Error::New(e.what()));
  }
  if (!ok) return platform::Fail(Error::New(reader.error.empty() ? "invalid JSON" : reader.error));
  return std::move(reader.response);
}

// Trailing slashes are cut from the prefix because paths are appended to it with a slash of their
// own: "/sso/" becomes "/sso", and "/" becomes empty, so the home target is "/sso/" or "/".
LoginHandler::LoginHandler(LoginHandlerParts parts)
    : loginCallback_(std::move(parts.loginCallback)),
      deviceInfo_(std::move(parts.deviceInfo)),
      authClient_(parts.authClient),
      authService_(std::move(parts.authService)),
      u2fAppID_(std::move(parts.u2fAppID)),
      urlPrefix_(std::move(parts.urlPrefix)),
      loginSessionStore_(std::move(parts.store)),
      render_(std::move(parts.render)),
      csrfField_(std::move(parts.csrfField)),
      targetService_(std::move(parts.targetService)),
      limiter_(std::move(parts.limiter)),
      clock_(parts.clock) {
  while (!urlPrefix_.empty() && urlPrefix_.back() == '/') urlPrefix_.pop_back();
}

// One request's way through the steps. The continuations own it, so the
// session and the pending response live until the login answers.
struct LoginHandler::Flow {
  // Defer is called as the Flow is made, so from here on each outcome has to reach
  // pending.Finish(), also when the answer comes after ServeHTTP has returned.
  Flow(http::ResponseWriter& w, http::Request& r, LoginSession s, bool lost)
      : w(w), r(r), session(std::move(s)), lost(lost), pending(w.Defer()) {}
  // References, not copies: the writer and the request must stay alive until pending is finished.
  http::ResponseWriter& w;
  http::Request& r;
  LoginSession session;
  // Set by ServeHTTP when a code arrives without a session waiting for one; runStep then shows the
  // expired page instead of dispatching.
  bool lost;
  http::ResponseWriter::Pending pending;
};

void LoginHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // The server has already read the body; refusing here keeps a large post
  // away from the form parser and the auth server.
  if (r.body.size() > kMaxLoginBodyBytes) {
    http::Error(w, "http: request body too large", 413);
    return;
  }

  // A "_login" cookie that no longer verifies (the session secrets changed,
  // or the browser kept a damaged one) is the browser's stale state, not a
  // fault here: the login starts afresh and the new cookie replaces it.
  auto loaded = loginSessionStore_->Load(r);
  if (!loaded) {
    platform::Logf("login: starting afresh over an unreadable login session: {}", loaded.error());
    loaded = std::optional<LoginSession>();
  }
  LoginSession session;
  // An absent session and an expired one are treated alike: both give way to a new one at the
  // password step.
  if (loaded->has_value() && (*loaded)->Valid(*clock_)) {
    session = std::move(**loaded);
  } else {
    session = newLoginSession(*clock_);
  }

  const bool post = r.method == "POST";
  if (post) {
    // An unacceptable target in a post is ignored and the remembered one stays. This comes before
    // the restart check so that a destination sent along with "restart" is carried into the new
    // session.
    if (std::string target = r.FormValue("r"); acceptableRedirectTarget(target)) session.Redir = std::move(target);
    if (!r.FormValue("restart").empty()) {
      std::string redir = std::move(session.Redir);
      session = newLoginSession(*clock_);
      session.Redir = std::move(redir);
    }
  }
  // A second step's answer with no second step to answer: the session
  // expired (or the cookie went) after the password was accepted. (A
  // password post may carry a code as well; that one goes on.)
  bool lost = post && session.State == loginStatePassword && r.FormValue("password").empty() &&
              (!r.FormValue("otp").empty() || !r.FormValue("u2f_response").empty());

  runStep(std::make_shared<Flow>(w, r, std::move(session), lost));
}

// Runs the step for the session's current state and acts on its result, calling itself again when
// the step names another one. An accepted password that needs a code therefore goes straight on to
// handleOTP with the same post: a code sent along is checked at once, otherwise the code page is
// shown.
void LoginHandler::runStep(std::shared_ptr<Flow> f) const {
  auto next_step = [this, f](stepResult step) mutable {
    http::ResponseWriter& w = f->w;
    http::Request& r = f->r;
    if (!step) {
      // Tested first because the refusal has its own status and was already logged by blocked().
      if (step.error().As<TooManyAttempts>()) {
        fail(w, r, f->session, step.error().message(), 429);
        return f->pending.Finish();
      }
      platform::LogfDeferred("login error: {}", step.error());
      if (isBackendUnavailable(step.error())) {
        fail(w, r, f->session, kServiceUnavailableMessage, 503);
      } else {
        // The error paths do not save the session, so changes a step made to it before failing are
        // not kept.
        fail(w, r, f->session, step.error().message(), step.error() == errBadRequest ? 400 : 500);
      }
      return f->pending.Finish();
    }
    auto& [next, body] = *step;
    // loginStateNone means that a page is ready. It is not stored: session.State keeps the current
    // step, and the next request resumes there.
    if (next == loginStateNone) {
      // The session goes back as a cookie, so it must be saved before WriteHeader sends the
      // headers; a failure here can also still become a 500.
      if (auto saved = loginSessionStore_->Save(r, w, f->session); !saved) {
        platform::Logf("error saving login session: {}", saved.error());
        fail(w, r, f->session, saved.error().message(), 500);
        return f->pending.Finish();
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(body);
      return f->pending.Finish();
    }
    if (next == loginStateSuccess) return finishLogin(std::move(f));
    f->session.State = next;
    runStep(std::move(f));
  };
  // next_step holds its own copy of f and is moved into dispatch; this function's f keeps the Flow
  // alive while dispatch uses these references.
  Flow& fl = *f;
  if (fl.lost) {
    fl.lost = false;
    return next_step(expiredPage(fl.r, fl.session));
  }
  dispatch(fl.w, fl.r, fl.session, std::move(next_step));
}

// Reached once the auth server has accepted everything. The redirect is written after the callback
// reports success, so the callback may add headers but must leave the response itself unwritten.
void LoginHandler::finishLogin(std::shared_ptr<Flow> f) const {
  http::ResponseWriter& w = f->w;
  http::Request& r = f->r;
  // The deletion goes first, so its Set-Cookie precedes the callback's.
  if (auto deleted = loginSessionStore_->Delete(r, w); !deleted) {
    platform::Logf("login error saving session: {}", deleted.error());
    fail(w, r, f->session, deleted.error().message(), 500);
    return f->pending.Finish();
  }
  const LoginSession& s = f->session;
  // The continuation captures f, which keeps the session, and with it the name, password and user
  // info passed here, alive until the callback has answered.
  loginCallback_(w, r, s.Username, s.Password, s.UserInfo, [this, f](Result<void> done) mutable {
    if (!done) {
      platform::Logf("login callback error: {}: user={}", done.error(), platform::LogValue(f->session.Username));
      if (done.error() == http::ErrBusy) {
        // The blocking pool is full: a retry soon may find room.
        f->w.Header().Set("Retry-After", "1");
        fail(f->w, f->r, f->session, kServiceUnavailableMessage, 503);
      } else if (isBackendUnavailable(done.error())) {
        fail(f->w, f->r, f->session, kServiceUnavailableMessage, 503);
      } else {
        fail(f->w, f->r, f->session, done.error().message(), 500);
      }
      return f->pending.Finish();
    }
    http::Redirect(f->w, f->r, successTarget(f->session.Redir), 302);
    f->pending.Finish();
  });
}

// Turns the remembered destination into the redirect's target. With "/docs/?p=2", q is 6 and the
// path is "/docs/"; if cleaning yields "/docs", the slash is put back, then "?p=2" is appended. An
// empty destination leads to the home page under the prefix.
std::string LoginHandler::successTarget(const std::string& redir) const {
  if (redir.empty()) return urlPrefix_ + "/";
  size_t q = redir.find('?');
  std::string_view path = std::string_view(redir).substr(0, q);
  std::string target = http::CleanPath(path);
  if (path.ends_with('/') && !target.ends_with('/')) target.push_back('/');
  // Cleaning can bring a backslash to the front ("/a/../\evil.example"),
  // which browsers read as "//evil.example", another host.
  if (target.starts_with("//") || target.starts_with("/\\")) return urlPrefix_ + "/";
  // The query is appended untouched, since cleaning it as a path could change its meaning. The
  // test is needed because append throws when the position lies beyond the string's end.
  if (q != std::string::npos) target.append(redir, q);
  return target;
}

// Writes the error page, with a link to start again at the target's service when targetService_
// knows one. It does not finish the pending response; callers do that next.
void LoginHandler::fail(http::ResponseWriter& w, http::Request& r, const LoginSession& s, std::string_view message,
                        int status) const {
  std::string service = targetService_ ? targetService_(stepPage(r, s).Target) : std::string();
  if (service.empty()) {
    pages::WriteError(w, r, message, status, urlPrefix_, render_);
    return;
  }
  auto [url, label] = pages::ServiceStartLink(service);
  pages::WriteError(w, r, message, status, urlPrefix_, render_, url, label);
}

// Computes the destination for this page without changing the session. In a post the two agree, as
// ServeHTTP has already stored an acceptable "r".
pageData LoginHandler::stepPage(http::Request& r, const LoginSession& s) const {
  pageData data;
  // A GET may name another destination than the remembered one (a second
  // tab); its page carries its own, which the post then brings back.
  std::string asked = r.FormValue("r");
  data.Target = acceptableRedirectTarget(asked) ? std::move(asked) : s.Redir;
  return data;
}

// Yields an ordinary page rather than an error, so next_step answers 200 and saves the fresh
// session for the password that follows.
LoginHandler::stepResult LoginHandler::expiredPage(http::Request& r, const LoginSession& s) const {
  pageData data = stepPage(r, s);
  data.Expired = true;
  if (targetService_) data.ServiceName = targetService_(data.Target);
  return executeTemplateToBuffer(r, "login_password.html", std::move(data));
}

// Returns an empty error when the attempt may go ahead, or when there is no limiter. Asking does
// not count as a failure. With the limiter's default options a sixth wrong password in a row
// blocks the name for 60 seconds, which the message rounds up to whole minutes: 61 seconds reads
// as 2.
Error LoginHandler::blocked(const http::Request& r, const std::string& user) const {
  if (!limiter_) return {};
  std::chrono::seconds wait = limiter_->Blocked(user, r.remote_addr);
  if (wait.count() <= 0) return {};
  // remote_addr is the client as the trusted-proxy layer determined it.
  platform::Logf("login blocked: too many failed attempts: user={} client={} wait={}s", platform::LogValue(user),
                 r.remote_addr, wait.count());
  return Error::WithPayload(AttemptLimiter::Message(wait), TooManyAttempts{});
}

// Counts a refused code twice over: against the name and address, and against this second-factor
// attempt. With five codes per attempt, the first four refusals show the code page again and the
// fifth leads back to the password.
LoginHandler::stepResult LoginHandler::wrongCode(http::Request& r, LoginSession& s, pageData data,
                                                 std::string_view page) const {
  if (limiter_) {
    limiter_->Failed(s.Username, r.remote_addr);
    if (!limiter_->CodeFailed(s.Attempt)) return backToPassword(r, s);
  }
  data.Error = true;
  return executeTemplateToBuffer(r, page, std::move(data));
}

// Overwrites the Flow's session in place, so next_step saves the new one and the accepted
// password, attempt id and U2F request are gone from it. Redir has to be moved out before the
// assignment.
LoginHandler::stepResult LoginHandler::backToPassword(http::Request& r, LoginSession& s) const {
  std::string redir = std::move(s.Redir);
  s = newLoginSession(*clock_);
  s.Redir = std::move(redir);
  pageData data = stepPage(r, s);
  data.Error = true;
  if (targetService_) data.ServiceName = targetService_(data.Target);
  return executeTemplateToBuffer(r, "login_password.html", std::move(data));
}

// The target is escaped as a whole a second time, so that its own "?" and "&" stay inside the "r"
// parameter. For path "/app" and query "x=1" it is "/app?x=1"; an empty query leaves a trailing
// "?".
std::string LoginHandler::makeLoginURL(const http::Request& r) const {
  // The path is escaped again so that what comes back is the URL that was
  // asked for, not its decoded form (an encoded "?" or space stays encoded).
  std::string target = http::EscapePath(r.path) + "?" + r.raw_query;
  return urlPrefix_ + "/login?r=" + http::QueryEscape(target);
}

void LoginHandler::dispatch(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const {
  switch (s.State) {
    case loginStateOTP:
      return handleOTP(w, r, s, std::move(done));
    case loginStateU2F:
      return handleU2F(w, r, s, std::move(done));
    // Covers loginStatePassword and any state without a handler of its own, so an unexpected
    // stored value starts again at the password.
    default:
      return handlePassword(w, r, s, std::move(done));
  }
}

void LoginHandler::handlePassword(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const {
  std::string username = r.FormValue("username");
  std::string password = r.FormValue("password");
  // A login page opened with no remembered destination must bring an acceptable one, or it is
  // answered 400. A post without one is let through and ends at the home page in successTarget.
  if (r.method == "GET" && s.Redir.empty()) {
    std::string redir = r.FormValue("r");
    if (!acceptableRedirectTarget(redir)) return done(platform::Fail(errBadRequest));
    s.Redir = std::move(redir);
  }
  pageData data = stepPage(r, s);
  data.Username = username;
  if (targetService_) data.ServiceName = targetService_(data.Target);
  if (r.method != "POST" || username.empty() || password.empty()) {
    return done(executeTemplateToBuffer(r, "login_password.html", std::move(data)));
  }
  // Asked before the auth server, so a blocked name or address cannot learn whether its password
  // was right.
  if (Error refused = blocked(r, username)) return done(platform::Fail(refused));
  // The handler may return before the answer comes, so the name and password are captured by copy.
  // r and s may be captured by reference because done owns the Flow, which holds the session.
  makeAuthRequest(w, r, username, password, "", std::nullopt,
                  [this, &r, &s, username, password, data = std::move(data),
                   done = std::move(done)](Result<auth::Response> resp) mutable {
                    if (!resp) return done(platform::Fail(resp.error()));
                    // An accepted password that still needs a second factor counts neither way, so
                    // knowing the password alone does not clear the name's failures. This must
                    // come before the switch, which moves username away.
                    if (limiter_) {
                      if (resp->Status == auth::Status::StatusOK) limiter_->Succeeded(username);
                      if (resp->Status == auth::Status::StatusError) limiter_->Failed(username, r.remote_addr);
                    }
                    switch (resp->Status) {
                      case auth::Status::StatusOK:
                        s.Username = std::move(username);
                        s.Password = std::move(password);
                        s.UserInfo = std::move(resp->UserInfo);
                        return done(std::pair{loginStateSuccess, std::string()});
                      case auth::Status::StatusInsufficientCredentials:
                        // Both are kept because checkSecondFactor sends them to the auth server
                        // again together with the code.
                        s.Username = std::move(username);
                        s.Password = std::move(password);
                        // A new second-factor attempt, with codes of its own.
                        s.Attempt = platform::Base64Encode(platform::RandomBytes(16), platform::Base64::kRawURL);
                        // Any method other than "u2f" gets the one-time code page.
                        if (resp->TFAMethod == "u2f") {
                          s.U2FSignRequest = std::move(resp->U2FSignRequest);
                          return done(std::pair{loginStateU2F, std::string()});
                        }
                        return done(std::pair{loginStateOTP, std::string()});
                      default:
                        data.Error = true;
                        return done(executeTemplateToBuffer(r, "login_password.html", std::move(data)));
                    }
                  });
}

void LoginHandler::handleOTP(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const {
  std::string otp = r.FormValue("otp");
  // Apps show the code in groups ("218 656"), and people paste it so.
  std::erase_if(otp, [](char c) { return c == ' ' || c == '\t'; });
  pageData data = stepPage(r, s);
  // The test follows the removal of blanks, so a field with only spaces shows the page again and
  // uses up no code.
  if (r.method != "POST" || otp.empty()) return done(executeTemplateToBuffer(r, "login_otp.html", std::move(data)));
  checkSecondFactor(w, r, s, otp, std::nullopt, std::move(data), "login_otp.html", std::move(done));
}

void LoginHandler::handleU2F(http::ResponseWriter& w, http::Request& r, LoginSession& s, stepDone done) const {
  std::string u2f_response = r.FormValue("u2f_response");
  pageData data = stepPage(r, s);
  // Copied, not moved: the session keeps the request, so the same challenge can be shown again
  // after a refused answer.
  data.U2FSignRequest = s.U2FSignRequest;
  if (r.method != "POST" || u2f_response.empty()) {
    return done(executeTemplateToBuffer(r, "login_u2f.html", std::move(data)));
  }
  auto sign_response = decodeU2FSignResponse(u2f_response);
  // An answer that cannot be decoded ends in an error page; it does not reach the auth server and
  // uses up no code.
  if (!sign_response) return done(platform::Fail(sign_response.error()));
  checkSecondFactor(w, r, s, "", std::move(*sign_response), std::move(data), "login_u2f.html", std::move(done));
}

// Shared by both kinds of second factor; the one not in use is passed empty. The name's and
// address's block is checked first, then the attempt's own count, and only then is the auth server
// asked.
void LoginHandler::checkSecondFactor(http::ResponseWriter& w, http::Request& r, LoginSession& s, const std::string& otp,
                                     const std::optional<auth::u2f::SignResponse>& u2f, pageData data,
                                     std::string_view page, stepDone done) const {
  if (Error refused = blocked(r, s.Username)) return done(platform::Fail(refused));
  // A session without an attempt id has nothing to count its codes under, so it is handled like
  // one whose codes are used up.
  if (limiter_ && (s.Attempt.empty() || limiter_->Exhausted(s.Attempt))) return done(backToPassword(r, s));
  // page is a string_view that outlives this call inside the continuation, so callers must pass
  // text that lasts, as the literals they use do.
  makeAuthRequest(
      w, r, s.Username, s.Password, otp, u2f,
      [this, &r, &s, data = std::move(data), page, done = std::move(done)](Result<auth::Response> resp) mutable {
        if (!resp) return done(platform::Fail(resp.error()));
        if (resp->Status == auth::Status::StatusOK) {
          if (limiter_) limiter_->Succeeded(s.Username);
          s.UserInfo = std::move(resp->UserInfo);
          return done(std::pair{loginStateSuccess, std::string()});
        }
        // Every status but StatusOK counts as a wrong code, including a repeated demand for more
        // credentials.
        done(wrongCode(r, s, std::move(data), page));
      });
}

// The one place that asks the auth server, so the duration and outcome metrics cover both steps.
// req is local and is gone once this method returns, which may be before the answer arrives.
void LoginHandler::makeAuthRequest(http::ResponseWriter& w, http::Request& r, const std::string& username,
                                   const std::string& password, const std::string& otp,
                                   const std::optional<auth::u2f::SignResponse>& u2f, authDone done) const {
  auth::Request req;
  req.Service = authService_;
  req.Username = username;
  req.Password = password;
  req.OTP = otp;
  req.U2FAppID = u2fAppID_.empty() ? u2fAppIDFromRequest(r) : u2fAppID_;
  req.U2FResponse = u2f;
  // Called before any status or body is written, so headers set through w can still go out.
  req.DeviceInfo = deviceInfo_(w, r);
  // A steady clock, so that setting the system time does not distort the measured duration.
  const auto start = std::chrono::steady_clock::now();
  authClient_->Authenticate(r.loop, r.context, req,
                            [start, done = std::move(done)](Result<auth::Response> resp) mutable {
                              const metrics::FrontendMetrics& m = metrics::frontendMetrics();
                              m.authDuration.WithLabelValues({}).Observe(metrics::SecondsSince(start));
                              if (!resp) {
                                m.LoginAttempt("error");
                                // Marks a failed call as a backend failure, which becomes a 503; a
                                // refusal by the auth server is a normal response and does not
                                // come this way.
                                return done(platform::Fail(backendUnavailable(resp.error())));
                              }
                              // Counts requests, not whole logins: one done in two posts adds
                              // "second_factor" and then "ok".
                              switch (resp->Status) {
                                case auth::Status::StatusOK:
                                  m.LoginAttempt("ok");
                                  break;
                                case auth::Status::StatusInsufficientCredentials:
                                  m.LoginAttempt("second_factor");
                                  break;
                                default:
                                  m.LoginAttempt("failed");
                              }
                              done(std::move(resp));
                            });
}

// Renders the whole page into a string before anything is sent, so a template failure can still be
// answered with an error status. The CSRF field and URL prefix are filled in here, so the steps
// need not set them.
LoginHandler::stepResult LoginHandler::executeTemplateToBuffer(http::Request& r, std::string_view name,
                                                               pageData data) const {
  data.CSRFField = csrfField_ ? csrfField_(r) : std::string();
  data.URLPrefix = urlPrefix_;
  auto page = render_(name, data);
  if (!page) return platform::Fail(page.error());
  return std::pair{loginStateNone, std::move(*page)};
}

}  // namespace sso::server::login
