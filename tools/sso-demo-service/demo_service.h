// The demo relying service: a small web application that logs its users in
// through the login server, and the reference integration for service
// owners. Its own session lives on the service (an id in a cookie), so that
// its logout endpoint really ends it; the single sign-on answers are the
// relying-service helper's (sso/relying.h).
//
// Under the service's path (say "/app/" of "localhost:8443/app/"):
//   sso_login   checks the ticket "t" against the nonce cookie, starts the
//               session and redirects to "d" when "d" is one of ours
//   sso_logout  ends the session; answers the login server's logout page
//               (a credentialed cross-origin GET, or an image request)
//   anything else: the page for a session, else a redirect to the login
//               server's home page with "s", "d", "n" (and "g")
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "sso/ticket.h"

namespace sso::demoservice {

namespace http = platform::http;

struct Options {
  // The service name, "host[:port]/path/": the ticket must name it.
  std::string service;
  // The login server's home page, "https://login.example.com/".
  std::string login_url;
  // When set, tickets must grant one of these groups, and the login server
  // is asked for them.
  std::optional<std::vector<std::string>> groups;
  std::chrono::seconds session_lifetime = std::chrono::hours(8);
  // Sessions kept at most; the oldest goes first when full.
  size_t max_sessions = 10000;
};

// The service's handler. `validator` checks tickets for the login domain;
// `clock` must outlive the handler. Fails for a bad service name or login
// URL (RelyingService::New).
[[nodiscard]] Result<http::Handler> NewHandler(Options options, std::shared_ptr<const Validator> validator,
                                               const platform::Clock& clock = platform::SystemClock());

}  // namespace sso::demoservice
