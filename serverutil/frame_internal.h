// Pieces of the serving frame's core, for serverutil and the tests.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "serverutil/frame.h"

namespace sso::serverutil {

inline constexpr std::chrono::seconds gracefulShutdownTimeout{3};
// The first part of it in which "/health" answers 503 while everything is
// still served, so that load balancers take the replica out of rotation
// before it stops accepting; skipped when no connection is open at the
// signal.
inline constexpr std::chrono::seconds kDrainNotice{2};

// The path multiplexer: "/health", "/metrics" and `routes` in front of the
// instrumented application at "/". Once `*draining` is set (by the shutdown
// task; null: never), "/health" answers 503 and every response carries
// "Connection: close".
platform::http::Handler frameHandler(platform::http::Handler handler,
                                     std::vector<std::pair<std::string, platform::http::Handler>> routes = {},
                                     const std::atomic<bool>* draining = nullptr);

// The application chain: in-flight gauge around the request counter around
// `handler`.
platform::http::Handler instrumentHandler(platform::http::Handler handler);

// A server for frameHandler over `handler` with `options`' routes and
// server options, the frame's paths added to the bodiless ones. `draining`
// must outlive the server.
std::unique_ptr<platform::http::Server> newFrameServer(platform::http::Handler handler, FrameOptions options,
                                                       const std::atomic<bool>* draining = nullptr);

// The signalfd(2) that ServeUntilSignal calls for its signal queue; tests
// replace it to make it fail.
using SignalfdFunc = int (*)(int fd, const sigset_t* mask, int flags);
extern SignalfdFunc signalfdFunc;

}  // namespace sso::serverutil
