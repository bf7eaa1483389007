// The process-wide debug multiplexer under "/debug/": process variables as
// JSON at "/debug/vars" and runtime profiling under "/debug/pprof/" (the
// command line, and CPU profiles from the gperftools profiler, which
// `pprof` reads). Profiles that cannot be produced are absent (404).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/handler.h"
#include "platform/http/mux.h"

namespace sso::serverutil {

// The multiplexer itself; more debug routes may be added at start-up.
platform::http::ServeMux& DebugMux();

// Adds (or, with an empty function, removes) a member of "/debug/vars",
// computed at each request. The function runs under the variables' lock,
// so removal waits for a running call; it must be quick and must not
// publish.
void PublishVar(std::string name, std::function<nlohmann::ordered_json()> value);

// A handler serving DebugMux().
platform::http::Handler DebugHandler();

}  // namespace sso::serverutil
