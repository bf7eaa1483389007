#include "serverutil/loadshedding.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "serverutil/serverutil.h"

namespace sso::serverutil {

namespace http = platform::http;

void loadSheddingWrapper::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The refused request counts itself too, so a burst cannot slip past the
  // limit between the check and the handler.
  int32_t n = inflight_.fetch_add(1, std::memory_order_relaxed) + 1;
  struct Leave {
    std::atomic<int32_t>& inflight;
    ~Leave() { inflight.fetch_sub(1, std::memory_order_relaxed); }
  } leave{inflight_};
  if (n > limit_) {
    throttled_.Inc();
    // The client gets a fresh connection for its retry; this one is closed
    // after the reply.
    w.Header().Set("Connection", "close");
    http::Error(w, "Throttled", 429);
    return;
  }
  allowed_.Inc();
  h_(w, r);
}

http::Handler LoadShedding(int64_t limit, http::Handler h) {
  // A limit that wrapped around to a negative 32-bit number would refuse
  // every request; an out-of-range limit means "as many as fit".
  auto limit32 = static_cast<int32_t>(std::clamp<int64_t>(limit, 1, std::numeric_limits<int32_t>::max()));
  const ServingMetrics& m = servingMetrics();
  auto layer = std::make_shared<loadSheddingWrapper>(limit32, std::move(h), m.throttledRequests, m.allowedRequests);
  return [layer](http::ResponseWriter& w, http::Request& r) { layer->ServeHTTP(w, r); };
}

}  // namespace sso::serverutil
