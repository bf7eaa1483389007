// The process-wide debug multiplexer under "/debug/": process variables as
// JSON at "/debug/vars" and runtime profiling under "/debug/pprof/" for
// `pprof`: the command line, CPU profiles from the gperftools profiler,
// the allocator's heap profile where one is given (EnableHeapProfile), and
// symbol lookup (function names for addresses, from the loaded files'
// symbol tables). What cannot be produced is absent (404) and not listed
// on "/debug/pprof/".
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

// Serves `profile()` (tcmalloc's heap sample, in the format pprof reads) at
// "/debug/pprof/heap" and lists it; an empty function takes it away. For
// start-up, where the allocator can give one.
void EnableHeapProfile(std::function<std::string()> profile);

// A handler serving DebugMux().
platform::http::Handler DebugHandler();

}  // namespace sso::serverutil
