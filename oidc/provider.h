// sso-oidc: an OpenID Connect provider on top of the login server's
// tickets. Applications speak standard OpenID Connect (the authorization
// code flow, with PKCE) to it; it sends the browser to the login server
// with `s`, `d`, `n` and `g`, checks the returned ticket offline with the
// public key, and answers the application with a code, then tokens.
//
// It keeps no store: the login in progress, the code and the access token
// are sealed (oidc/seal.h), so any number of replicas can serve behind a
// load balancer as long as they share the secrets, the signing keys and
// the configuration. Only what must be refused a second time is kept, in
// memory, until it expires: used codes and used tickets (see the README,
// "A code used twice", on what this means across replicas).
//
// Endpoints, under the issuer's path:
//   /.well-known/openid-configuration   discovery
//   /authorize                          the code flow's first leg
//   /sso_login                          the login server's return (d, t)
//   /sso_logout                         the login server's logout page
//   /token                              code for tokens
//   /userinfo                           claims for a Bearer access token
//   /jwks.json                          the public signing keys
//   /end_session                        RP-initiated logout
//
// Every URL the provider builds starts with the configured issuer; no
// request header (Host, X-Forwarded-*) enters one, so none needs trusting.
#pragma once

#include <memory>

#include "oidc/client_secret.h"
#include "oidc/config.h"
#include "oidc/seal.h"
#include "oidc/signing_keys.h"
#include "platform/core/clock.h"
#include "platform/http/handler.h"
#include "platform/metrics/metrics.h"
#include "sso/relying.h"
#include "sso/ticket.h"

namespace sso::oidc {

namespace http = platform::http;

// A code lives this long at most (and is refused a second time).
inline constexpr std::chrono::seconds kCodeLifetime{60};
// The time a user has to log in at the login server (the nonce cookie's).
inline constexpr std::chrono::seconds kLoginLifetime = kLoginNonceLifetime;

// The provider's counters in the process-wide registry, registered when
// the program starts (every outcome listed from the start, at 0).
struct ProviderMetrics {
  // sso_oidc_authorizations_total{outcome}: /authorize requests. "login":
  // the browser went on to the login server; "refused": an error went back
  // to the application's redirect URI; "invalid": answered on the error
  // page (unknown client, redirect URI not registered, no openid scope).
  platform::metrics::CounterVec& authorizations;
  // sso_oidc_codes_issued_total: logins that ended with a code sent to an
  // application.
  platform::metrics::Counter& codesIssued;
  // sso_oidc_token_requests_total{outcome}: "ok", or the error answered:
  // "invalid_client", "invalid_grant", "invalid_request",
  // "unsupported_grant_type", "server_error", and "busy" when the blocking
  // pool or the secret checks were full.
  platform::metrics::CounterVec& tokenRequests;
};
const ProviderMetrics& providerMetrics();

struct ProviderDeps {
  std::shared_ptr<const Sealer> sealer;
  std::shared_ptr<const Validator> validator;  // the login server's tickets
  std::shared_ptr<const SigningKeys> signing_keys;
};

// The provider's handler, safe to call from any number of event loops at
// once. Client secrets are verified on the request's blocking pool; the
// same client's later requests are checked against an in-memory cache.
// `clock` must outlive the handler.
[[nodiscard]] Result<http::Handler> NewProvider(const Config& config, ProviderDeps deps,
                                                const platform::Clock& clock = platform::SystemClock());

}  // namespace sso::oidc
