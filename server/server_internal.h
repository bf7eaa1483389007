// Shared by the front end's handlers and their tests; not part of its
// interface (server.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client/client.h"
#include "keystore/client/client.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/session/session.h"
#include "server/config.h"
#include "server/pages/pages.h"
#include "server/server.h"

namespace sso::server::internal {

inline constexpr std::string_view kAuthCookie = "_auth";
inline constexpr std::string_view kAuthKey = "auth";

// The longest redirect the front end sends. Its URLs repeat a request's
// own target (the login URL holds it escaped, up to three times as long;
// a service's login URL holds the destination), and a response header
// field cannot carry 64 KiB: a longer one is answered 414 instead.
inline constexpr size_t kMaxRedirectLength = 32 << 10;

// The plain-text answer for a request whose redirect would be too long.
void uriTooLong(platform::http::ResponseWriter& w);

// Store::Save and Registry::SaveAll that never throw: a value the JSON
// writer refuses gives ErrUnserializable.
[[nodiscard]] platform::Result<void> saveSession(const platform::session::Store& store, platform::http::Request& r,
                                                 platform::http::ResponseWriter& w, platform::session::Session& s);
[[nodiscard]] platform::Result<void> saveAll(platform::session::Registry& sessions, platform::http::ResponseWriter& w);

}  // namespace sso::server::internal

namespace sso::server {

namespace device {
class Manager;
}
namespace login {
class LoginHandler;
}

// The front end's record and its handlers: the server record that owns the
// "_auth" cookie store, the page templates and the login flow, and the
// pieces that Handler() routes to, which the handler tests call one by one.
class Frontend {
 public:
  // A guarded handler: the request's valid session, the very object held by
  // the request's "_auth" cookie session in `sessions`, so changes reach the
  // cookie when the handler saves.
  using authHandlerFunc =
      std::function<void(http::ResponseWriter&, http::Request&, AuthSession&, session::Registry& sessions)>;

  // Server::New over any issuer: the production one, or a test's fake.
  // `authClient` must outlive the front end.
  [[nodiscard]] static Result<std::unique_ptr<Frontend>> New(std::unique_ptr<TicketIssuer> loginService,
                                                             auth::client::AuthClient& authClient, const Config& config,
                                                             const platform::Clock& clock = platform::SystemClock());
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The root handler; it refers to this server, which must outlive it.
  http::Handler Handler() const;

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
  void handleHomepage(http::ResponseWriter& w, http::Request& r, AuthSession& s, session::Registry& sessions) const;
  // Unlocks the key store (on the blocking pool) and stores the new
  // session; answers through `done`, on the request's loop.
  void loginCallback(http::ResponseWriter& w, http::Request& r, const std::string& username,
                     const std::string& password, const std::optional<auth::UserInfo>& userinfo,
                     std::move_only_function<void(Result<void>)> done) const;
  void handleExchange(http::ResponseWriter& w, http::Request& r) const;
  void handleLogout(http::ResponseWriter& w, http::Request& r, AuthSession& s, session::Registry& sessions) const;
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
  const login::LoginHandler& loginFlow() const { return *LoginHandler; }
  // Replaces the key store client and its groups; for tests.
  void setKeystoreForTesting(std::unique_ptr<keystore::client::KeystoreClient> ks, std::vector<std::string> groups) {
    keystore = std::move(ks);
    keystoreGroups = std::move(groups);
  }

 private:
  Frontend() = default;

  const platform::Clock* clock = &platform::SystemClock();
  // Referred to by the login handler, so it is built before and destroyed
  // after it.
  std::unique_ptr<device::Manager> deviceManager;

  std::unique_ptr<session::Store> authSessionStore;
  std::chrono::seconds authSessionLifetime = defaultAuthSessionLifetime;
  std::unique_ptr<login::LoginHandler> LoginHandler;
  std::unique_ptr<TicketIssuer> loginService;
  // Absent without a keystore record: then nothing is unlocked at login or
  // wiped at logout.
  std::unique_ptr<keystore::client::KeystoreClient> keystore;
  std::vector<std::string> keystoreGroups;
  std::vector<std::string> csrfSecrets;  // empty: no CSRF layer
  std::unique_ptr<pages::Templates> tpl;
  std::string urlPrefix;
};

}  // namespace sso::server
