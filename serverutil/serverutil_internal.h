// Pieces of the serving frame, exposed for its tests.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "server/config.h"

namespace sso::serverutil {

// Fixed settings of the server.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{600};
inline constexpr std::chrono::seconds gracefulShutdownTimeout{3};
// The first part of it in which "/health" answers 503 while everything is
// still served, so that load balancers take the replica out of rotation
// before it stops accepting; skipped when no connection is open at the
// signal.
inline constexpr std::chrono::seconds kDrainNotice{2};

// The path multiplexer: "/health", "/metrics" and "/debug/" in front of the
// instrumented application at "/". Once `*draining` is set (by the shutdown
// task; null: never), "/health" answers 503 and every response carries
// "Connection: close".
platform::http::Handler defaultHandler(platform::http::Handler handler,
                                       const std::atomic<bool>* draining = nullptr);

// The application chain: in-flight gauge around the request counter around
// `handler`.
platform::http::Handler instrumentHandler(platform::http::Handler handler);

// The configured layers around `handler`, then defaultHandler (with
// `draining`, which must outlive the server), and a server with the fixed
// timeouts. An absent config gives plain HTTP.
[[nodiscard]] platform::Result<std::unique_ptr<platform::http::Server>> buildHTTPServer(
    const std::optional<server::ServerConfig>& config, platform::http::Handler handler,
    const std::atomic<bool>* draining = nullptr);

// "<hostname>:<port of addr>", or addr itself when its port cannot be split
// off or the host name is unknown.
std::string guessEndpointName(std::string_view addr);

// The signalfd(2) that Serve calls for its signal queue; tests replace it
// to make it fail.
using SignalfdFunc = int (*)(int fd, const sigset_t* mask, int flags);
extern SignalfdFunc signalfdFunc;

}  // namespace sso::serverutil
