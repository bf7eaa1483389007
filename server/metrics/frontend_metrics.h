// What the front end counts, in the process-wide metrics registry: the
// events an operator watches a login server by. Names and labels follow
// Prometheus conventions; every label has a fixed set of values, so no
// request can add series.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace sso::server::metrics {

struct FrontendMetrics {
  // sso_login_attempts_total{outcome}: each answer of the auth server to a
  // login step, "ok", "failed" (refused), "second_factor" (the password was
  // right, a second factor is asked for), or "error" (no answer).
  platform::metrics::CounterVec& loginAttempts;
  // sso_tickets_issued_total: tickets sent to services from the home page.
  platform::metrics::Counter& ticketsIssued;
  // sso_logouts_total: sessions ended at the logout page.
  platform::metrics::Counter& logouts;
  // sso_exchanges_total{outcome}: "ok", "refused" (no rule allows the
  // pair), "error" (a bad or expired ticket, a bad service).
  platform::metrics::CounterVec& exchanges;
  // sso_http_request_duration_seconds{route}: from the request reaching the
  // front end to its response being finished; route "home", "login",
  // "logout", "exchange", "static" or "other".
  platform::metrics::HistogramVec& requestDuration;
  // sso_auth_request_duration_seconds: one auth server round trip.
  platform::metrics::HistogramVec& authDuration;
  // sso_keystore_request_duration_seconds{op}: one key store call, "open"
  // at login, "close" at logout.
  platform::metrics::HistogramVec& keystoreDuration;

  void LoginAttempt(std::string_view outcome) const { loginAttempts.WithLabelValues({outcome}).Inc(); }
  void Exchange(std::string_view outcome) const { exchanges.WithLabelValues({outcome}).Inc(); }
};

// Registered on first use; lives as long as the process.
const FrontendMetrics& frontendMetrics();

// Seconds from `start` to now, on the steady clock.
double SecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace sso::server::metrics
