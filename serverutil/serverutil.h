// The serving frame: runs the application's root handler as a network
// service behind the operational endpoints ("/health", "/metrics",
// "/debug/"), with request metrics, readiness notification and a graceful
// shutdown on SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/metrics/metrics.h"
#include "server/config.h"

namespace sso::serverutil {

// The serving frame's metrics in the process-wide registry. They are
// registered when the program starts, whatever the configuration, so the
// load-shedding counters read 0 while load shedding is off.
struct ServingMetrics {
  // "http_requests_total", labels "code", "method" and handler="all".
  platform::metrics::CounterVec& totalRequests;
  // "http_requests_inflight".
  platform::metrics::Gauge& inFlightRequests;
  // "ls_throttled_requests" and "ls_allowed_requests", kept by the
  // load-shedding layer.
  platform::metrics::Counter& throttledRequests;
  platform::metrics::Counter& allowedRequests;
};
const ServingMetrics& servingMetrics();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards; Serve then receives them from its shutdown task.
// Call it first thing in main, before any thread exists, so that no thread
// can take a termination signal with its default action. Serve calls it
// too.
void BlockTerminationSignals();

// Serves `handler` on `addr` ("host:port"; ":4141" listens on every
// address) until SIGINT or SIGTERM, then drains for at most 3 seconds and
// returns success. From the signal on, "/health" answers 503 while requests
// are still served, so that a load balancer stops sending before the
// listener closes. Errors building the server, listening or serving are
// returned unchanged. `listening`, when given, runs on the calling thread
// once the socket listens and readiness is reported, before connections
// are served: work that need not delay the first answer starts there.
[[nodiscard]] platform::Result<void> Serve(platform::http::Handler handler,
                                           const std::optional<server::ServerConfig>& config,
                                           std::string_view addr, const std::function<void()>& listening = {});

}  // namespace sso::serverutil
