// Pieces of the login server's serving frame, exposed for its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "serverutil/options.h"

namespace sso::serverutil {

// Fixed settings of the server.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{600};

// The login server's handler as the frame serves it: the frame's routes
// with "/debug/" in front of the instrumented application.
platform::http::Handler defaultHandler(platform::http::Handler handler, const std::atomic<bool>* draining = nullptr);

// The configured layers around `handler`, then the frame's handler with
// "/debug/" (with `draining`, which must outlive the server), and a server
// with the fixed timeouts.
[[nodiscard]] platform::Result<std::unique_ptr<platform::http::Server>> buildHTTPServer(
    const ServingOptions& serving, platform::http::Handler handler, const std::atomic<bool>* draining = nullptr);

// "<hostname>:<port of addr>", or addr itself when its port cannot be split
// off or the host name is unknown.
std::string guessEndpointName(std::string_view addr);

}  // namespace sso::serverutil
