/*
 * Registers the front end's counters and histograms in the default registry and hands out one
 * shared struct of references to them. The first call of frontendMetrics does the registering and
 * creates the outcome series; later calls return the same object, and callers count through its
 * references. A small helper turns a steady-clock start time into the seconds a duration histogram
 * takes.
 */
#include "server/metrics/frontend_metrics.h"

namespace sso::server::metrics {

namespace {

using platform::metrics::DurationBuckets;
using platform::metrics::MustRegister;
using platform::metrics::Registry;

}  // namespace

const FrontendMetrics& frontendMetrics() {
  // A function-local static is initialised once even when threads race on the first call, so no
  // metric is registered twice.
  static const FrontendMetrics m = [] {
    Registry& registry = Registry::Default();
    FrontendMetrics made{
        MustRegister(registry.NewCounterVec(
            {"sso_login_attempts_total", "Answers of the auth server to login steps, by outcome.", {}}, {"outcome"})),
        MustRegister(registry.NewCounter({"sso_tickets_issued_total", "Tickets issued to services.", {}})),
        MustRegister(registry.NewCounter({"sso_logouts_total", "Sessions ended at the logout page.", {}})),
        MustRegister(registry.NewCounterVec({"sso_exchanges_total", "Ticket exchanges, by outcome.", {}}, {"outcome"})),
        MustRegister(registry.NewHistogramVec(
            {"sso_http_request_duration_seconds", "Time to finish a response of the front end, by route.", {}},
            {"route"}, DurationBuckets())),
        MustRegister(registry.NewHistogramVec({"sso_auth_request_duration_seconds", "Auth server round trips.", {}}, {},
                                              DurationBuckets())),
        MustRegister(
            registry.NewHistogramVec({"sso_keystore_request_duration_seconds", "Key store calls, by operation.", {}},
                                     {"op"}, DurationBuckets())),
    };
    // Every series from the start, so that rates and alerts see zeros
    // rather than absent series.
    for (std::string_view outcome : {"ok", "failed", "second_factor", "error"}) made.LoginAttempt(outcome);
    for (std::string_view outcome : {"ok", "refused", "error"}) made.exchanges.WithLabelValues({outcome});
    return made;
  }();
  return m;
}

// Changes of the wall clock do not affect the result; a start 250 ms ago gives 0.25.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sso::server::metrics
