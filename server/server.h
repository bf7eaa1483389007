// The web front end: the server record that owns the "_auth" cookie store,
// the page templates and the login flow; the authenticated session carried
// in the "_auth" cookie; the access guard; and the handlers behind it (home
// page and ticket issuing, logout) plus the ticket exchange endpoint.
//
// A Server is built once at start-up and is read-only afterwards: its
// handlers may run on any number of threads at once. Each request decodes
// its own copy of the session from its cookie, so no lock is taken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client/client.h"
#include "auth/protocol.h"
#include "httputil/expiring_session.h"
#include "keystore/client/client.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/session/session.h"
#include "server/config.h"
#include "server/pages/pages.h"

namespace sso::server {

class LoginService;
namespace device {
class Manager;
}
namespace login {
class loginHandler;
}

namespace http = platform::http;
namespace session = platform::session;

// The authenticated session of one browser, kept in the "_auth" cookie
// under the key "auth".
struct authSession {
  // Absent only in a record stored without one; such a session is not valid.
  std::optional<httputil::ExpiringSession> ExpiringSession;
  std::string Username;
  std::optional<auth::UserInfo> UserInfo;
  // Services that received a ticket, in the order of their first ticket,
  // each once.
  std::vector<std::string> Services;

  // Appends `service` unless an equal string (byte for byte) is there.
  void AddService(const std::string& service);
  bool Valid(const platform::Clock& clock = platform::SystemClock()) const;
};

// The cookie form. from_json throws nlohmann's exceptions on a bad shape;
// the session store catches them.
void to_json(nlohmann::json& j, const authSession& s);
void from_json(const nlohmann::json& j, authSession& s);
// The same form as text, without a DOM (see platform/session/session.h).
bool WriteJSONText(std::string& out, const authSession& s);
bool ReadJSONText(platform::session::json::Reader& in, authSession& s);

authSession newAuthSession(platform::Clock::duration ttl, std::string username, std::optional<auth::UserInfo> userinfo,
                           const platform::Clock& clock = platform::SystemClock());

// The bytes of each string, in order. Our strings already are byte strings.
std::vector<std::string> sl2bl(const std::vector<std::string>& sl);

// True when some element of `groups` equals (case-sensitively) one of `ref`;
// false when either is empty.
bool inAnyGroups(const std::vector<std::string>& groups, const std::vector<std::string>& ref);

// "https://" + service + "sso_login?d=<destination>&t=<token>", form-encoded.
std::string serviceLoginCallback(std::string_view service, std::string_view destination, std::string_view token);
// "https://" + service + "sso_logout".
std::string serviceLogoutCallback(std::string_view service);

// What the front end asks of the login service. The production form
// forwards to LoginService; tests put fakes in its place. Implementations
// are thread-safe.
class ticketIssuer {
 public:
  virtual ~ticketIssuer() = default;
  [[nodiscard]] virtual Result<std::string> Authorize(std::string_view username, std::string_view service,
                                                      std::string_view destination, std::string_view nonce,
                                                      const std::vector<std::string>& groups) const = 0;
  [[nodiscard]] virtual Result<std::string> Exchange(std::string_view curToken, std::string_view curService,
                                                     std::string_view curNonce, std::string_view newService,
                                                     std::string_view nonce) const = 0;
  // ErrBadService or ErrUnauthorizedService unless `service` may have
  // tickets (LoginService::CheckService).
  [[nodiscard]] virtual Result<void> CheckService(std::string_view service) const = 0;
};

// `service` must outlive the adapter.
std::unique_ptr<ticketIssuer> loginServiceIssuer(const LoginService& service);

class Server {
 public:
  // A guarded handler: the request's valid session, the very object held by
  // the request's "_auth" cookie session in `sessions`, so changes reach the
  // cookie when the handler saves.
  using authHandlerFunc =
      std::function<void(http::ResponseWriter&, http::Request&, authSession&, session::Registry& sessions)>;

  // Builds the front end. `loginService` and `authClient` must outlive the
  // server. Fails with the device manager's or the login handler's error.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(const LoginService& loginService,
                                                           auth::client::AuthClient& authClient, const Config& config,
                                                           const platform::Clock& clock = platform::SystemClock());
  // The same over any issuer (tests).
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(std::unique_ptr<ticketIssuer> loginService,
                                                           auth::client::AuthClient& authClient, const Config& config,
                                                           const platform::Clock& clock = platform::SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The root handler; it refers to this server, which must outlive it.
  http::Handler Handler() const;

  // The pieces, exposed for tests.
  //
  // withAuth runs `f` for a browser with a valid session. Any other is sent
  // to the login page, unless `beforeLogin` (when given) answers the request
  // itself and returns false: a request that no login could make good is
  // refused before anyone types a password.
  http::Handler withAuth(authHandlerFunc f,
                         std::function<bool(http::ResponseWriter&, http::Request&)> beforeLogin = {}) const;
  // The service a login target asks for, when that is the home page and the
  // service may have tickets; "" otherwise. The password page names it.
  std::string targetService(std::string_view target) const;
  // The error reply of the browser-facing routes (WriteError over this
  // server's templates and prefix), with a link to `service` when given.
  void respondError(http::ResponseWriter& w, const http::Request& r, std::string_view message, int status,
                    std::string_view service = "") const;
  // The home page's beforeLogin: a service that may not have tickets gets
  // its 400 now, not after the password.
  bool admitToLogin(http::ResponseWriter& w, http::Request& r) const;
  void handleHomepage(http::ResponseWriter& w, http::Request& r, authSession& s, session::Registry& sessions) const;
  // Unlocks the key store (on the blocking pool) and stores the new
  // session; answers through `done`, on the request's loop.
  void loginCallback(http::ResponseWriter& w, http::Request& r, const std::string& username,
                     const std::string& password, const std::optional<auth::UserInfo>& userinfo,
                     std::move_only_function<void(Result<void>)> done) const;
  void handleExchange(http::ResponseWriter& w, http::Request& r) const;
  void handleLogout(http::ResponseWriter& w, http::Request& r, authSession& s, session::Registry& sessions) const;
  // Opens the user's key store for the session's lifetime when a key store
  // is configured and the user qualifies (keystore_enable_groups); whether
  // it did, or Open's error. Blocks: called on the blocking pool.
  [[nodiscard]] Result<bool> maybeUnlockKeystore(const platform::Context& ctx, const std::string& username,
                                                 const std::string& password,
                                                 const std::optional<auth::UserInfo>& userinfo) const;

  std::string urlFor(std::string_view path) const { return urlPrefix + std::string(path); }
  const session::Store& authStore() const { return *authSessionStore; }
  std::chrono::seconds sessionLifetime() const { return authSessionLifetime; }
  const std::vector<std::string>& csrfKeys() const { return csrfSecrets; }
  const login::loginHandler& loginFlow() const { return *loginHandler; }
  // Replaces the key store client and its groups; for tests.
  void setKeystoreForTesting(std::unique_ptr<keystore::client::KeystoreClient> ks, std::vector<std::string> groups) {
    keystore = std::move(ks);
    keystoreGroups = std::move(groups);
  }

 private:
  Server() = default;

  const platform::Clock* clock = &platform::SystemClock();
  // Referred to by the login handler, so it is built before and destroyed
  // after it.
  std::unique_ptr<device::Manager> deviceManager;

  std::unique_ptr<session::Store> authSessionStore;
  std::chrono::seconds authSessionLifetime = defaultAuthSessionLifetime;
  std::unique_ptr<login::loginHandler> loginHandler;
  std::unique_ptr<ticketIssuer> loginService;
  // Absent without a keystore record: then nothing is unlocked at login or
  // wiped at logout.
  std::unique_ptr<keystore::client::KeystoreClient> keystore;
  std::vector<std::string> keystoreGroups;
  std::vector<std::string> csrfSecrets;  // empty: no CSRF layer
  std::unique_ptr<pages::Templates> tpl;
  std::string urlPrefix;
};

}  // namespace sso::server
