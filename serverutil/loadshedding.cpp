#include "serverutil/loadshedding.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace sso::serverutil {

namespace http = platform::http;
namespace metrics = platform::metrics;

namespace {

[[maybe_unused]] const LoadSheddingMetrics& kRegisteredAtStart = loadSheddingMetrics();

}  // namespace

const LoadSheddingMetrics& loadSheddingMetrics() {
  static const LoadSheddingMetrics m{
      metrics::MustRegister(metrics::Registry::Default().NewCounter(
          {"ls_throttled_requests", "Requests throttled by the load shedding wrapper.", {}})),
      metrics::MustRegister(metrics::Registry::Default().NewCounter(
          {"ls_allowed_requests", "Requests allowed by the load shedding wrapper.", {}})),
  };
  return m;
}

void LoadSheddingWrapper::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The refused request counts itself too, so a burst cannot slip past the
  // limit between the check and the handler.
  int32_t n = inflight_.fetch_add(1, std::memory_order_relaxed) + 1;
  // A request leaves when its response is finished, which for an
  // asynchronous handler is after this returns.
  auto leave = [this] { inflight_.fetch_sub(1, std::memory_order_relaxed); };
  if (n > limit_) {
    throttled_.Inc();
    // The client gets a fresh connection for its retry; this one is closed
    // after the reply.
    w.Header().Set("Connection", "close");
    http::Error(w, "Throttled", 429);
    leave();
    return;
  }
  allowed_.Inc();
  try {
    h_(w, r);
  } catch (...) {
    leave();
    throw;
  }
  w.AfterResponse(leave);
}

http::Handler LoadShedding(int64_t limit, http::Handler h) {
  // A limit that wrapped around to a negative 32-bit number would refuse
  // every request; an out-of-range limit means "as many as fit".
  auto limit32 = static_cast<int32_t>(std::clamp<int64_t>(limit, 1, std::numeric_limits<int32_t>::max()));
  const LoadSheddingMetrics& m = loadSheddingMetrics();
  auto layer = std::make_shared<LoadSheddingWrapper>(limit32, std::move(h), m.throttledRequests, m.allowedRequests);
  return [layer](http::ResponseWriter& w, http::Request& r) { layer->ServeHTTP(w, r); };
}

}  // namespace sso::serverutil
