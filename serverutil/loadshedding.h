// Load shedding: caps the number of application requests handled at once
// and refuses the excess at once with 429, so that an overloaded server
// answers quickly instead of queueing. Thread-safe; the decision is one
// atomic increment, one comparison and one atomic decrement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/http/handler.h"
#include "platform/metrics/metrics.h"

namespace sso::serverutil {

class LoadSheddingWrapper {
 public:
  // At most `limit` requests are inside `h` at once; each decision moves
  // `throttled` or `allowed` by one.
  LoadSheddingWrapper(int32_t limit, platform::http::Handler h, platform::metrics::Counter& throttled,
                      platform::metrics::Counter& allowed)
      : limit_(limit), h_(std::move(h)), throttled_(throttled), allowed_(allowed) {}

  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Requests inside the layer now, allowed or being refused.
  int32_t Inflight() const { return inflight_.load(std::memory_order_relaxed); }

 private:
  const int32_t limit_;
  std::atomic<int32_t> inflight_ = 0;
  const platform::http::Handler h_;
  platform::metrics::Counter& throttled_;
  platform::metrics::Counter& allowed_;
};

// The layer's counters in the process-wide registry: "ls_throttled_requests"
// and "ls_allowed_requests". Registered when a program linking the layer
// starts, so that they read 0 before the first request.
struct LoadSheddingMetrics {
  platform::metrics::Counter& throttledRequests;
  platform::metrics::Counter& allowedRequests;
};
const LoadSheddingMetrics& loadSheddingMetrics();

// The layer as a handler, counting in loadSheddingMetrics(). A limit beyond the
// 32-bit range is taken as the largest 32-bit limit.
platform::http::Handler LoadShedding(int64_t limit, platform::http::Handler h);

}  // namespace sso::serverutil
