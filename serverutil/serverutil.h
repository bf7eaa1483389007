// The login server's serving frame: the frame's core (frame.h: "/health",
// "/metrics", request metrics, readiness, serve-until-signal) with the
// layers its options ask for (options.h: TLS and access lists, trusted
// forwarders, load shedding), request tracing, and "/debug/".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "serverutil/frame.h"
#include "serverutil/options.h"

namespace sso::serverutil {

// Serves `handler` on `addr` with ServeUntilSignal, inside the layers that
// `serving` asks for and tracing, with "/debug/" beside "/health" and
// "/metrics" and the server's fixed timeouts. Errors building the server,
// listening or serving are returned unchanged. `listening`, when given,
// runs on the calling thread once the socket listens and readiness is
// reported, before connections are served: work that need not delay the
// first answer starts there.
[[nodiscard]] platform::Result<void> Serve(platform::http::Handler handler, const ServingOptions& serving,
                                           std::string_view addr, const std::function<void()>& listening = {});

}  // namespace sso::serverutil
