#include "serverutil/serverutil.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "platform/core/log.h"
#include "platform/net/net.h"
#include "serverutil/debug.h"
#include "serverutil/frame_internal.h"
#include "serverutil/loadshedding.h"
#include "serverutil/proxy_headers.h"
#include "serverutil/serverutil_internal.h"
#include "serverutil/tls.h"
#include "tracing/tracing.h"

namespace sso::serverutil {

namespace http = platform::http;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The login server's frame: its fixed timeouts, and "/debug/" beside the
// frame's own routes.
FrameOptions LoginServerFrame() {
  FrameOptions options;
  options.server.read_timeout = kReadTimeout;
  options.server.write_timeout = kWriteTimeout;
  options.server.idle_timeout = kIdleTimeout;
  // The debug endpoints take no body, so no memory is kept for one; pprof
  // posts its addresses to "/debug/pprof/symbol".
  options.server.bodiless_paths = {"/debug/vars", "/debug/pprof/cmdline", "/debug/pprof/heap", "/debug/pprof/profile"};
  options.routes.emplace_back("/debug/", DebugHandler());
  return options;
}

// The layers `serving` asks for around `handler`; TLS goes into `frame`.
Result<http::Handler> ConfiguredLayers(const ServingOptions& serving, http::Handler handler, FrameOptions& frame) {
  // Each layer wraps the previous one, so the access list runs innermost
  // (after the proxy layer has set the client address it logs) and load
  // shedding outermost, before any other work is spent on a request.
  if (serving.TLS) {
    auto tls = TLSConfig(*serving.TLS);
    if (!tls) return Fail(tls.error());
    frame.server.tls = std::move(*tls);
    auto wrapped = TLSAuthWrapper(*serving.TLS, std::move(handler));
    if (!wrapped) return Fail(wrapped.error());
    handler = std::move(*wrapped);
  }
  if (serving.MaxUnfinishedInputBytes > 0) {
    frame.server.max_unfinished_input_bytes = static_cast<size_t>(serving.MaxUnfinishedInputBytes);
  }
  if (!serving.TrustedForwarders.empty()) {
    auto wrapped = newProxyHeaders(std::move(handler), serving.TrustedForwarders);
    if (!wrapped) return Fail(wrapped.error());
    handler = std::move(*wrapped);
  }
  // Without a limit the layer still counts what it lets through, so that
  // ls_allowed_requests means what it says.
  const int64_t limit =
      serving.MaxInflightRequests > 0 ? serving.MaxInflightRequests : std::numeric_limits<int64_t>::max();
  return LoadShedding(limit, std::move(handler));
}

}  // namespace

http::Handler defaultHandler(http::Handler handler, const std::atomic<bool>* draining) {
  return frameHandler(std::move(handler), LoginServerFrame().routes, draining);
}

Result<std::unique_ptr<http::Server>> buildHTTPServer(const ServingOptions& serving, http::Handler handler,
                                                      const std::atomic<bool>* draining) {
  FrameOptions options = LoginServerFrame();
  auto layered = ConfiguredLayers(serving, std::move(handler), options);
  if (!layered) return Fail(layered.error());
  return newFrameServer(std::move(*layered), std::move(options), draining);
}

std::string guessEndpointName(std::string_view addr) {
  auto split = platform::net::SplitHostPort(addr);
  if (!split) return std::string(addr);
  char name[256];
  if (gethostname(name, sizeof name) != 0) return std::string(addr);
  name[sizeof name - 1] = '\0';
  return fmt::format("{}:{}", name, split->port);
}

Result<void> Serve(http::Handler handler, const ServingOptions& serving, std::string_view addr,
                   const std::function<void()>& listening) {
  // Before tracing or the server starts a thread, so that they all inherit
  // the mask.
  BlockTerminationSignals();

  // The name request tracing reports this endpoint under; tracing is the
  // innermost layer.
  std::string endpoint = guessEndpointName(addr);
  handler = tracing::WrapHandler(std::move(handler), endpoint);

  FrameOptions options = LoginServerFrame();
  auto layered = ConfiguredLayers(serving, std::move(handler), options);
  if (!layered) return Fail(layered.error());
  options.listening = [&listening](http::Server& server) {
    PublishVar("server", [s = &server] {
      http::ServerStats st = s->Stats();
      return nlohmann::ordered_json{{"connections", st.connections},
                                    {"event_loops", st.event_loops},
                                    {"blocking_running", st.blocking_running},
                                    {"blocking_queued", st.blocking_queued},
                                    {"unfinished_input_bytes", st.unfinished_input_bytes},
                                    {"input_budget_refusals", st.input_budget_refusals}};
    });
    if (listening) listening();
  };
  options.stopped = [] { PublishVar("server", nullptr); };
  return ServeUntilSignal(std::move(*layered), addr, std::move(options));
}

}  // namespace sso::serverutil
