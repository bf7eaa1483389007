// The web front end: the authenticated session carried in the "_auth"
// cookie, what the front end asks of the login service, and Server, whose
// handler serves the home page and ticket issuing, the login flow, logout
// and the ticket exchange endpoint behind the access guard. The record and
// its handlers are in server_internal.h.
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
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/session/session.h"
#include "server/config.h"

namespace sso::server {

class LoginService;
class Frontend;  // server_internal.h

namespace http = platform::http;
namespace session = platform::session;

// The authenticated session of one browser, kept in the "_auth" cookie
// under the key "auth".
struct AuthSession {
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
void to_json(nlohmann::json& j, const AuthSession& s);
void from_json(const nlohmann::json& j, AuthSession& s);
// The same form as text, without a DOM (see platform/session/session.h).
bool WriteJSONText(std::string& out, const AuthSession& s);
bool ReadJSONText(platform::session::json::Reader& in, AuthSession& s);

AuthSession newAuthSession(platform::Clock::duration ttl, std::string username, std::optional<auth::UserInfo> userinfo,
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
class TicketIssuer {
 public:
  virtual ~TicketIssuer() = default;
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
std::unique_ptr<TicketIssuer> loginServiceIssuer(const LoginService& service);

// The front end as the program serves it. Built once at start-up and
// read-only afterwards.
class Server {
 public:
  // Builds the front end. `loginService` and `authClient` must outlive the
  // server. Fails with the key store client's, the device manager's or the
  // login handler's error.
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(const LoginService& loginService,
                                                           auth::client::AuthClient& authClient, const Config& config,
                                                           const platform::Clock& clock = platform::SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The root handler; it refers to this server, which must outlive it.
  http::Handler Handler() const;

 private:
  explicit Server(std::unique_ptr<Frontend> TestFrontend);
  std::unique_ptr<Frontend> frontend_;
};

}  // namespace sso::server
