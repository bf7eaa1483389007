// The login server's serving frame: the frame's core (frame.h: "/health",
// "/metrics", request metrics, readiness, serve-until-signal) with the
// layers its configuration asks for (TLS and access lists, trusted
// forwarders, load shedding), request tracing, and "/debug/".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "serverutil/frame.h"
#include "server/config.h"

namespace sso::serverutil {

// Serves `handler` on `addr` with ServeUntilSignal, inside the configured
// layers and tracing, with "/debug/" beside "/health" and "/metrics" and
// the server's fixed timeouts. An absent config gives plain HTTP. Errors
// building the server, listening or serving are returned unchanged. `listening`, when given, runs on the calling thread
// once the socket listens and readiness is reported, before connections
// are served: work that need not delay the first answer starts there.
[[nodiscard]] platform::Result<void> Serve(platform::http::Handler handler,
                                           const std::optional<server::ServerConfig>& config,
                                           std::string_view addr, const std::function<void()>& listening = {});

}  // namespace sso::serverutil
