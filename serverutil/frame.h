// The serving frame's core, which every long-running program of the project
// serves with: the application behind "/health" and "/metrics", request
// metrics around it, readiness notification to the service manager, and
// serve-until-signal with a graceful drain on SIGINT or SIGTERM. It needs
// only the HTTP server and the metrics registry, so that a small program
// links no more; the login server's layers (TLS and access lists from its
// configuration, trusted forwarders, load shedding, tracing, "/debug/") are
// added on top by serverutil.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/metrics/metrics.h"

namespace sso::serverutil {

// The frame's request metrics in the process-wide registry, registered when
// the program starts.
struct ServingMetrics {
  // "http_requests_total", labels "code", "method" and handler="all".
  platform::metrics::CounterVec& totalRequests;
  // "http_requests_inflight".
  platform::metrics::Gauge& inFlightRequests;
  // "http_input_budget_refusals_total": requests the server refused
  // because the input held by unfinished requests passed its budget.
  platform::metrics::Counter& inputBudgetRefusals;
};
const ServingMetrics& servingMetrics();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards; the frame then receives them from its shutdown
// task. Call it first thing in main, before any thread exists, so that no
// thread can take a termination signal with its default action.
// ServeUntilSignal calls it too.
void BlockTerminationSignals();

// Reports readiness ("READY=1") to the service manager that started the
// process, through the socket in NOTIFY_SOCKET; without one, does nothing.
// A failure is logged, not fatal.
void NotifyReady();

struct FrameOptions {
  // The HTTP server's timeouts, limits and TLS. The frame's own paths are
  // added to its bodiless paths.
  platform::http::ServerOptions server;
  // Further operational routes beside "/health" and "/metrics" (a path, or
  // with a trailing slash every path below it), outside the request
  // metrics. List those that take no body in `server.bodiless_paths`.
  std::vector<std::pair<std::string, platform::http::Handler>> routes;
  // Runs on the serving thread once the socket listens and readiness is
  // reported, before connections are served: a log line naming the bound
  // address, work that need not delay the first answer.
  std::function<void(platform::http::Server&)> listening;
  // Runs once serving has ended, before the server is destroyed, whenever
  // `listening` ran: undoes what it published.
  std::function<void()> stopped;
};

// Serves `handler` at "/" on `addr` ("host:port"; ":4141" listens on every
// address) behind "/health", "/metrics" and `options.routes`, until SIGINT
// or SIGTERM; then logs "exiting", drains for at most 3 seconds and returns
// success. From the signal on, "/health" answers 503 ("draining") while
// every request is still served with "Connection: close", so that a load
// balancer stops sending before the listener closes; after 2 seconds (at
// once when no connection is open at the signal) the listener closes and
// running requests finish. Errors listening or serving are returned
// unchanged.
[[nodiscard]] platform::Result<void> ServeUntilSignal(platform::http::Handler handler, std::string_view addr,
                                                      FrameOptions options = {});

// For a program that serves no HTTP (a UNIX socket only): reports readiness,
// waits for SIGINT or SIGTERM and logs "exiting". Termination signals must
// be blocked (BlockTerminationSignals) before any thread starts.
void WaitForTerminationSignal();

}  // namespace sso::serverutil
