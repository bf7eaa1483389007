/*
 * Keeps a login's progress in the browser's cookie, so the server holds no record per login. The
 * factory registers the stored types and prepares the keys before it builds the store. Saving and
 * deleting each start from a new session and share one write path that turns exceptions into
 * errors, while loading passes on only sessions that are waiting for a step.
 */
#include <exception>

#include "platform/session/securecookie.h"
#include "platform/session/session.h"
#include "server/login/login.h"

namespace sso::server::login {

namespace {

constexpr std::string_view kCookieName = "_login";
constexpr std::string_view kSessionKey = "ls";

namespace session = platform::session;

class CookieLoginSessionStore final : public LoginSessionStore {
 public:
  CookieLoginSessionStore(std::vector<session::KeyPair> keys, const platform::Clock& clock)
      : store_(std::move(keys), Options(), clock) {}

  Result<std::optional<LoginSession>> Load(http::Request& r) const override {
    auto [s, err] = store_.Get(r, kCookieName);
    if (err) return platform::Fail(err);
    const LoginSession* ls = s.values.Get<LoginSession>(kSessionKey);
    // The range check relies on the waiting states being contiguous, 1 to 3. A cookie holding 4
    // (success) therefore reads as no login, not as a completed one.
    if (ls == nullptr || ls->State < loginStatePassword || ls->State > loginStateU2F) {
      return std::optional<LoginSession>();
    }
    return std::optional<LoginSession>(*ls);
  }

  Result<void> Save(http::Request& r, http::ResponseWriter& w, const LoginSession& ls) const override {
    // Built from the name alone, so a cookie in the request that cannot be read does not get in
    // the way of storing a new login.
    session::Session s = store_.New(kCookieName);
    s.values.Set(std::string(kSessionKey), ls);
    return Write(r, w, s);
  }

  Result<void> Delete(http::Request& r, http::ResponseWriter& w) const override {
    session::Session s = store_.New(kCookieName);
    // The negative age makes the store write an empty value with Max-Age=0, which removes the
    // cookie from the browser.
    s.options.max_age = -1;
    return Write(r, w, s);
  }

 private:
  // Secure and HttpOnly, lasting as long as the browser session, and
  // scoped by the browser to the login path's directory.
  static session::CookieOptions Options() {
    session::CookieOptions o;
    o.path = "";
    o.secure = true;
    o.http_only = true;
    return o;
  }

  // A value the JSON writer refuses (bytes that are not UTF-8 in a user
  // name) must not escape as an exception.
  Result<void> Write(http::Request& r, http::ResponseWriter& w, session::Session& s) const {
    try {
      return store_.Save(r, w, s);
    } catch (const std::exception& e) {
      return platform::Fail(Error::New(e.what()));
    }
  }

  session::Store store_;
};

}  // namespace

Result<std::unique_ptr<LoginSessionStore>> newCookieLoginSessionStore(const std::vector<std::string>& sessionSecrets,
                                                                      const platform::Clock& clock) {
  httputil::RegisterExpiringSession();
  session::RegisterType<LoginSession>("login.loginSession");
  auto keys = session::WithDerivedEncryptionKeys(session::KeyPairsFromSecrets(sessionSecrets));
  // Checked here so that secrets giving no key to write with fail at start-up, not at the first
  // login.
  if (auto ok = session::CheckKeyPairs(keys); !ok) return platform::Fail(ok.error());
  return std::make_unique<CookieLoginSessionStore>(std::move(keys), clock);
}

}  // namespace sso::server::login
