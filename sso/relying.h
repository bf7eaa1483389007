// What a relying service does at its single sign-on endpoints, written once
// for every service of the project (the demo service, sso-gate's sites):
// sending a browser to the login server with "s", "d", "n" and "g", taking
// the ticket it comes back with at SERVICE/sso_login, and answering the
// login server's logout page at SERVICE/sso_logout (CORS for the login
// server's origin, and a 1x1 image). The service keeps its own session; this
// keeps only the nonce cookie that ties a ticket to the login this browser
// started. Immutable once made: safe on any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "sso/ticket.h"

namespace sso {

struct RelyingOptions {
  // "host[:port]/path/": the service name tickets must carry (CheckServiceName).
  std::string service;
  // The login server's home page, "https://login.example.com/".
  std::string login_url;
  // When set, the login server is asked for these groups and a ticket must
  // grant one of them.
  std::optional<std::vector<std::string>> groups;
  // The nonce cookie's name. Services on one host share its cookies across
  // ports and paths, so each needs a name of its own.
  std::string nonce_cookie;
};

// FinishLogin's own failures; a refused ticket gives the validator's error.
extern const platform::Error ErrLoginMethod;  // "sso_login takes GET only"
extern const platform::Error ErrNoLogin;      // "no login in progress"

// How long a login may take from StartLogin to sso_login: the nonce
// cookie's lifetime.
inline constexpr std::chrono::seconds kLoginNonceLifetime{600};

// A service name: "host[:port]/path/" of the bytes a-z 0-9 . - : / _ only,
// whose path starts at the first "/", ends in "/" and holds no "//", "/./"
// or "/../". The error says why a name is not one.
[[nodiscard]] platform::Result<void> CheckServiceName(std::string_view service);

// "scheme://host[:port]" of an http or https URL, or "" when it has none.
std::string OriginOf(std::string_view url);

// The decoded path of `target` ("/path?query#fragment") when the target is
// clean: rooted, no control byte or backslash anywhere, the path decodes,
// and the decoded path has no "//", "." or ".." segment. Otherwise nullopt. What a
// redirect or an access decision may take as naming one of our paths.
std::optional<std::string> CleanTargetPath(std::string_view target);

class RelyingService {
 public:
  // Fails for a bad service name, a login URL that is not an http or https
  // URL ending in "/", an empty nonce cookie name or no validator.
  [[nodiscard]] static platform::Result<RelyingService> New(RelyingOptions options,
                                                            std::shared_ptr<const Validator> validator);

  const std::string& service() const { return options_.service; }
  // "host[:port]" and "/path/" of the service name.
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }

  // Sends the browser to the login server to log in and come back to
  // `destination`: a fresh nonce in the nonce cookie (Secure, HttpOnly,
  // SameSite=Lax, under the service's path, for kLoginNonceLifetime), then
  // 302 to the login URL with "d", "g" (when groups are set), "n" and "s".
  void StartLogin(platform::http::ResponseWriter& w, const platform::http::Request& r,
                  std::string_view destination) const;

  // SERVICE/sso_login: checks the ticket in "t" against the nonce cookie,
  // the service name and the groups, and deletes the nonce cookie, which
  // serves one ticket only. On success nothing is written yet: the caller
  // starts its session and redirects (Destination). On failure the answer
  // has been written and the error is returned for the caller's log line:
  // 405 for a method other than GET; 400 without a nonce cookie (no login
  // of this browser is in progress: an empty nonce would skip the check);
  // 403 for a ticket that is refused, "Forbidden: ..." when it grants none
  // of the groups, else "Login failed: " and why.
  [[nodiscard]] platform::Result<Ticket> FinishLogin(platform::http::ResponseWriter& w,
                                                     const platform::http::Request& r) const;

  // Where sso_login sends the browser after a login: "d" when it is a clean
  // https URL under the service (IsOwnURL), else the service's root, so that
  // the endpoint is no open redirect.
  std::string Destination(const platform::http::Request& r) const;

  // True for "https://" + host + a clean target under the service's path.
  bool IsOwnURL(std::string_view url) const;

  // SERVICE/sso_logout, which the login server's logout page calls from the
  // browser: a GET with credentials from the login server's origin (answered
  // with CORS for that exact origin, never "*"), or an image request. Calls
  // `end_session` (which may delete its cookies on `w`) for GET and HEAD,
  // then answers a 1x1 GIF; a preflight (OPTIONS) gets 204, other methods 405.
  void Logout(platform::http::ResponseWriter& w, const platform::http::Request& r,
              const std::function<void()>& end_session) const;

 private:
  RelyingService(RelyingOptions options, std::shared_ptr<const Validator> validator);

  RelyingOptions options_;
  std::shared_ptr<const Validator> validator_;
  std::string host_;
  std::string path_;
  std::string login_origin_;
};

}  // namespace sso
