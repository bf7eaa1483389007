/*
 * Builds the front end and holds its session side: the record kept in the cookie, its compact JSON
 * form, the callback URLs of services and the guard that demands a login. Frontend::New wires the
 * cookie store, templates, key store, device manager and login flow together and gives up with the
 * first error it meets. At request time withAuth decodes the cookie and either calls the wrapped
 * handler or clears the cookie and redirects to the login page. Server owns the finished Frontend
 * and passes on its handler.
 */
#include "server/server.h"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/core/log.h"
#include "platform/http/url.h"
#include "platform/session/json_record.h"
#include "platform/session/securecookie.h"
#include "server/device/device.h"
#include "server/login/login.h"
#include "server/login_service.h"
#include "server/metrics/frontend_metrics.h"
#include "server/server_internal.h"

namespace sso::server {

using platform::Fail;
using platform::Logf;

// A linear scan keeps the order of first tickets, which a sorted set would lose. The list stays
// short because it has to fit in the cookie.
void AuthSession::AddService(const std::string& service) {
  for (const std::string& s : Services) {
    if (s == service) return;
  }
  Services.push_back(service);
}

bool AuthSession::Valid(const platform::Clock& clock) const {
  // A record without an expiry part is passed on as null, which must count as not valid.
  return httputil::Valid(ExpiringSession ? &*ExpiringSession : nullptr, clock);
}

namespace {

namespace json = platform::session::json;

// Short member names: the whole record travels in every request's cookie,
// which is capped at 4096 bytes.
constexpr auto kAuthSessionJSON = json::Describe(
    json::Member("e", &AuthSession::ExpiringSession),
    json::Member("i", &AuthSession::UserInfo,
                 json::Describe(json::Member("e", &auth::UserInfo::Email), json::Member("g", &auth::UserInfo::Groups),
                                json::Member("s", &auth::UserInfo::Shard))),
    json::Member("s", &AuthSession::Services), json::Member("u", &AuthSession::Username));
// nlohmann's default object type writes its keys sorted, so the description must be sorted too for
// the direct text writer to give the same form as the DOM.
static_assert(json::SortedKeys(kAuthSessionJSON));
// Index 1 is the UserInfo member, the one with nested keys. If the members above are reordered,
// this index has to follow.
static_assert(json::SortedKeys(std::get<1>(kAuthSessionJSON.fields).sub));

}  // namespace

// These four functions share one description, so the DOM and text forms stay in step when a member
// is added.
void to_json(nlohmann::json& j, const AuthSession& s) { json::ToDOM(j, s, kAuthSessionJSON); }
void from_json(const nlohmann::json& j, AuthSession& s) { json::FromDOM(j, s, kAuthSessionJSON); }
bool WriteJSONText(std::string& out, const AuthSession& s) { return json::WriteText(out, s, kAuthSessionJSON); }
bool ReadJSONText(json::Reader& in, AuthSession& s) { return json::ReadText(in, s, kAuthSessionJSON); }

// The expiry is set from `ttl` and the given clock. Services starts empty and is filled through
// AddService.
AuthSession newAuthSession(platform::Clock::duration ttl, std::string username, std::optional<auth::UserInfo> userinfo,
                           const platform::Clock& clock) {
  AuthSession s;
  s.ExpiringSession = httputil::NewExpiringSession(ttl, clock);
  s.Username = std::move(username);
  s.UserInfo = std::move(userinfo);
  return s;
}

std::vector<std::string> sl2bl(const std::vector<std::string>& sl) { return sl; }

std::string serviceLoginCallback(std::string_view service, std::string_view destination, std::string_view token) {
  // EncodeQuery's form (keys sorted: d, t) without its map and copies.
  std::string url;
  // The fixed parts take 8 + 12 + 3 = 23 bytes, which leaves 9 for escapes. An escaped byte grows
  // to three, so longer values may still make the string reallocate; the figure is a hint, not a
  // limit.
  url.reserve(service.size() + destination.size() + token.size() + 32);
  url += "https://";
  url += service;
  // No slash is inserted, so `service` has to bring its own: "host/" gives "host/sso_login".
  url += "sso_login?d=";
  http::AppendQueryEscape(url, destination);
  url += "&t=";
  http::AppendQueryEscape(url, token);
  return url;
}

std::string serviceLogoutCallback(std::string_view service) { return "https://" + std::string(service) + "sso_logout"; }

namespace {

// Puts a LoginService behind the TicketIssuer interface. Calls are forwarded unchanged and errors
// come back as they are; it holds a reference and owns nothing.
class LoginServiceAdapter final : public TicketIssuer {
 public:
  explicit LoginServiceAdapter(const LoginService& service) : service_(service) {}
  Result<std::string> Authorize(std::string_view username, std::string_view service, std::string_view destination,
                                std::string_view nonce, const std::vector<std::string>& groups) const override {
    return service_.Authorize(username, service, destination, nonce, groups);
  }
  Result<std::string> Exchange(std::string_view curToken, std::string_view curService, std::string_view curNonce,
                               std::string_view newService, std::string_view nonce) const override {
    return service_.Exchange(curToken, curService, curNonce, newService, nonce);
  }
  Result<void> CheckService(std::string_view service) const override { return service_.CheckService(service); }

 private:
  const LoginService& service_;
};

}  // namespace

std::unique_ptr<TicketIssuer> loginServiceIssuer(const LoginService& service) {
  return std::make_unique<LoginServiceAdapter>(service);
}

namespace internal {

Result<void> saveSession(const session::Store& store, http::Request& r, http::ResponseWriter& w, session::Session& s) {
  // The JSON writer throws on strings that are not UTF-8 (a user name is
  // whatever the browser typed); that must not escape a handler.
  try {
    return store.Save(r, w, s);
  } catch (const std::exception&) {
    // Any std::exception ends up as this one error, and its message is dropped.
    return Fail(session::ErrUnserializable);
  }
}

// Does for all sessions of a request what saveSession does for one, with the same conversion of
// exceptions into an error.
Result<void> saveAll(session::Registry& sessions, http::ResponseWriter& w) {
  try {
    return sessions.SaveAll(w);
  } catch (const std::exception&) {
    return Fail(session::ErrUnserializable);
  }
}

void uriTooLong(http::ResponseWriter& w) { http::Error(w, "Request URI Too Long", 414); }

}  // namespace internal

Result<std::unique_ptr<Server>> Server::New(const LoginService& loginService, auth::client::AuthClient& authClient,
                                            const Config& config, const platform::Clock& clock) {
  // From here on the front end knows the login service only as a TicketIssuer, and it owns the
  // adapter.
  auto TestFrontend = Frontend::New(loginServiceIssuer(loginService), authClient, config, clock);
  if (!TestFrontend) return Fail(TestFrontend.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(new Server(std::move(*TestFrontend)));
}

Server::Server(std::unique_ptr<Frontend> TestFrontend) : frontend_(std::move(TestFrontend)) {}

// Defined here because Frontend is only declared in server.h, and the unique_ptr needs the
// complete type to delete it.
Server::~Server() = default;

http::Handler Server::Handler() const { return frontend_->Handler(); }

Result<std::unique_ptr<Frontend>> Frontend::New(std::unique_ptr<TicketIssuer> loginService,
                                                auth::client::AuthClient& authClient, const Config& config,
                                                const platform::Clock& clock) {
  // Both session value types are registered first, before any request can read or write a cookie
  // that holds them.
  httputil::RegisterExpiringSession();
  session::RegisterType<AuthSession>("server.authSession");

  std::unique_ptr<Frontend> s(new Frontend());
  // Kept as a pointer, so the clock must outlive the front end.
  s->clock = &clock;

  // Trailing slashes go, so that adding a path gives exactly one: "/sso/" becomes "/sso", and "/"
  // becomes the empty prefix.
  std::string prefix = config.URLPrefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  // The same keys serve the session store here and the login handler further down.
  std::vector<std::string> keys = sl2bl(config.SessionSecrets);
  session::CookieOptions options;
  // Browsers send the cookie only to paths below the prefix; the next two options hide it from
  // page scripts and keep it to HTTPS.
  options.path = prefix + "/";
  options.http_only = true;
  options.secure = true;
  options.max_age = 0;
  s->authSessionStore = std::make_unique<session::Store>(session::KeyPairsFromSecrets(keys), options, clock);

  s->tpl = std::make_unique<pages::Templates>(pages::parseEmbeddedTemplates());
  s->loginService = std::move(loginService);
  s->urlPrefix = prefix;
  s->authSessionLifetime = defaultAuthSessionLifetime;
  s->csrfSecrets = config.CSRFSecrets;
  // Zero or a negative number keeps the default lifetime.
  if (config.AuthSessionLifetimeSeconds > 0) {
    s->authSessionLifetime = std::chrono::seconds(config.AuthSessionLifetimeSeconds);
  }
  // A session is rewritten at every ticket, but one that sees no service for
  // longer than the store's default accepted age must still be readable.
  if (s->authSessionLifetime > std::chrono::hours(24 * 30)) {
    // A lifetime of 60 days raises the accepted age to 60 days, while one of exactly 30 days
    // leaves the store's default alone.
    s->authSessionStore->SetMaxAgeAccepted(s->authSessionLifetime);
  }

  // Without this configuration `keystore` stays empty and maybeUnlockKeystore does nothing.
  if (config.KeyStore) {
    auto ks = keystore::client::New(*config.KeyStore);
    if (!ks) return Fail(ks.error());
    s->keystore = std::move(*ks);
    Logf("keystore client enabled");
  }
  s->keystoreGroups = config.KeyStoreEnableGroups;

  // Has to exist before the login handler is built, as that is given a reference to it.
  s->deviceManager = device::Manager::New(config.DeviceManager.value_or(device::Options{}), clock);

  // `s` is moved out to the caller on return, but the object it owns stays at the same address, so
  // the callbacks keep this raw pointer and do not capture the unique_ptr.
  const Frontend* self = s.get();
  auto handler = login::newLoginHandler(
      [self](http::ResponseWriter& w, http::Request& r, const std::string& username, const std::string& password,
             const std::optional<auth::UserInfo>& userinfo, login::loginCallbackDone done) {
        self->loginCallback(w, r, username, password, userinfo, std::move(done));
      },
      *s->deviceManager, authClient, config.AuthService, config.U2FAppID, config.URLPrefix, keys, clock,
      [self](std::string_view target) { return self->targetService(target); });
  if (!handler) return Fail(handler.error());
  s->LoginHandler = std::move(*handler);
  return s;
}

Frontend::~Frontend() = default;

void Frontend::respondError(http::ResponseWriter& w, const http::Request& r, std::string_view message, int status,
                            std::string_view service) const {
  auto render = [this](std::string_view name, const pages::PageData& data) { return tpl->Render(name, data); };
  // An empty service means there is nothing to link back to, so the error is written without a
  // link.
  if (service.empty()) {
    pages::WriteError(w, r, message, status, urlPrefix, render);
    return;
  }
  auto [url, label] = pages::ServiceStartLink(service);
  pages::WriteError(w, r, message, status, urlPrefix, render, url, label);
}

// Finds the service in a home-page target. With prefix "/sso", "/sso/?s=host%2F" yields "host/" if
// CheckService accepts it. Another path, a missing query, a missing "s" or a refused service
// yields the empty string.
std::string Frontend::targetService(std::string_view target) const {
  const size_t q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != urlFor("/")) return "";
  auto query = http::ParseQuery(target.substr(q + 1));
  auto it = query.find("s");
  if (it == query.end() || !loginService->CheckService(it->second)) return "";
  return it->second;
}

// Wraps `f` so that it runs only with a valid session. Otherwise `beforeLogin`, if given, may end
// the request, and after that the user is redirected to log in. The returned handler keeps `this`,
// so the Frontend must outlive it.
http::Handler Frontend::withAuth(authHandlerFunc f,
                                 std::function<bool(http::ResponseWriter&, http::Request&)> beforeLogin) const {
  return [this, f = std::move(f), beforeLogin = std::move(beforeLogin)](http::ResponseWriter& w, http::Request& r) {
    session::Registry sessions(r);
    auto [s, err] = sessions.Get(*authSessionStore, internal::kAuthCookie);
    // A cookie that can no longer be read (the secrets were rotated, or
    // generated afresh at a restart) is no session: it is deleted below and
    // the user asked to log in, instead of every page failing until the
    // browser drops it. The registry hands out a fresh session for it.
    if (err) Logf("ignoring unreadable session cookie: {}", err.message());
    // After a read error the session is not looked into at all. A missing record gives null and is
    // treated like an expired one.
    if (AuthSession* a = err ? nullptr : s->values.Get<AuthSession>(internal::kAuthKey);
        a != nullptr && a->Valid(*clock)) {
      f(w, r, *a, sessions);
      return;
    }
    // False means that beforeLogin has already answered, so nothing more may be written.
    if (beforeLogin && !beforeLogin(w, r)) return;
    const std::string login = LoginHandler->makeLoginURL(r);
    // Tested before the cookie is touched, so a 414 leaves the browser's cookie as it was.
    if (login.size() > internal::kMaxRedirectLength) return internal::uriTooLong(w);
    // A negative age tells the browser to delete the cookie. This must be saved before the
    // redirect, because headers can no longer be added once the status has been sent.
    s->options.max_age = -1;
    if (auto saved = internal::saveSession(*authSessionStore, r, w, *s); !saved) {
      // A failed save is only logged, and the user is still sent to the login page.
      Logf("error saving session: {}", saved.error().message());
    }
    http::Redirect(w, r, login, 302);
  };
}

bool inAnyGroups(const std::vector<std::string>& groups, const std::vector<std::string>& ref) {
  for (const std::string& g : groups) {
    for (const std::string& r : ref) {
      if (g == r) return true;
    }
  }
  return false;
}

// False means that no unlock was attempted: there is no key store, or the user is in none of the
// configured groups. True means the store was opened, and an error that opening it failed.
Result<bool> Frontend::maybeUnlockKeystore(const platform::Context& ctx, const std::string& username,
                                           const std::string& password,
                                           const std::optional<auth::UserInfo>& userinfo) const {
  if (!keystore) return false;
  std::string shard;
  // With no groups configured, every user qualifies and the shard stays empty. With groups, user
  // information is required, and the shard is taken from it.
  if (!keystoreGroups.empty()) {
    if (!userinfo || !inAnyGroups(userinfo->Groups, keystoreGroups)) return false;
    shard = userinfo->Shard;
  }
  // The store gets the session lifetime in whole seconds, so 20 hours is passed as 72000.
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(authSessionLifetime).count();
  const auto start = std::chrono::steady_clock::now();
  auto opened = keystore->Open(ctx, shard, username, password, ttl);
  // Recorded before the result is examined, so failed attempts count in the timing as well.
  metrics::frontendMetrics().keystoreDuration.WithLabelValues({"open"}).Observe(metrics::SecondsSince(start));
  if (!opened) return Fail(opened.error());
  return true;
}

}  // namespace sso::server
