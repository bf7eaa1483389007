// sso-gate: single sign-on for web applications that have none, behind a
// reverse proxy's forward-auth hook (nginx auth_request, Caddy forward_auth,
// Traefik forwardAuth). Tickets are checked offline with the login server's
// public key; the gate's own session lives in an authenticated, encrypted
// cookie, so the gate keeps no store beyond, in memory, the tickets it
// accepted (until they expire) and a logout time per user and site.
//
// Endpoints (requests reach the gate through the proxy):
//   /_sso_gate/verify  the proxy's check of every request: 200 with
//                      X-Remote-User and X-Remote-Groups for a valid session;
//                      else, behind nginx, 401; behind Caddy or Traefik the
//                      redirect to the login server
//   /_sso_gate/start   nginx's error_page target: the redirect to the login
//                      server for the request in X-Original-URI
//   SITE/sso_login     takes the ticket, sets the session cookie
//   SITE/sso_logout    ends the session (the login server's logout page)
// and, from the serving frame, "/health" and "/metrics" (gateMetrics()).
//
// Forwarding headers are believed only from the trusted proxies, and the
// request's URI only from the one header the configured proxy sets itself:
// X-Original-URI for nginx (which passes a client's X-Forwarded-Uri on
// untouched), X-Forwarded-Uri and -Method for Caddy and Traefik (which
// overwrite them).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/metrics/metrics.h"
#include "sso/ticket.h"

namespace sso::gate {

namespace http = platform::http;

struct Site {
  // "host[:port]/path/": the service name tickets must carry.
  std::string service;
  // When set, a ticket must grant one of these groups.
  std::optional<std::vector<std::string>> groups;
  std::chrono::seconds session_lifetime = std::chrono::hours(8);
};

// The reverse proxy in front of the gate.
enum class Proxy { kNginx, kCaddy, kTraefik };

struct Config {
  std::string listen = "127.0.0.1:9091";
  // `proxy`: nginx (the default), caddy or traefik.
  Proxy proxy = Proxy::kNginx;
  // The login server's home page, "https://login.example.com/".
  std::string login_url;
  std::string public_key_file;
  std::string domain;
  // Cookie secrets: one per line, the first signs, all are accepted. When
  // unset, secrets are generated into (and kept in) state_dir.
  std::string secrets_file;
  std::string state_dir;
  // Addresses or networks of proxies whose forwarding headers are believed.
  std::vector<std::string> trusted_proxies;
  std::vector<Site> sites;
};

// What the gate counts, in the process-wide metrics registry; registered
// when the program starts, every series at 0.
struct GateMetrics {
  // sso_gate_verifications_total{outcome}: the proxy's checks. "ok": a
  // valid session, whose identity went back to the proxy; "no_session":
  // none (401, or behind Caddy and Traefik the redirect to log in);
  // "unknown_site": the request names no configured site, or the proxy's
  // header naming it is missing.
  platform::metrics::CounterVec& verifications;
  // sso_gate_sessions_started_total: tickets accepted at a site's sso_login.
  platform::metrics::Counter& sessionsStarted;
  // sso_gate_sessions_ended_total: sessions ended at a site's sso_logout.
  platform::metrics::Counter& sessionsEnded;
};
const GateMetrics& gateMetrics();

// The configuration in `yaml`; errors say which field is wrong.
[[nodiscard]] Result<Config> ParseConfig(std::string_view yaml);

// The cookie secrets: from config.secrets_file, or from state_dir's
// "cookie-secrets", which is created (mode 0600) with a fresh secret when
// absent. Every secret is at least 32 bytes.
[[nodiscard]] Result<std::vector<std::string>> LoadSecrets(const Config& config);

// The gate's handler, safe to call from any number of threads (its two
// in-memory lists are locked). `clock` must outlive it.
[[nodiscard]] Result<http::Handler> NewHandler(const Config& config, const std::vector<std::string>& secrets,
                                               std::shared_ptr<const Validator> validator,
                                               const platform::Clock& clock = platform::SystemClock());

}  // namespace sso::gate
