// The pieces of a backend call, for tests and benchmarks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clientutil/backend.h"
#include "clientutil/targets_internal.h"
#include "clientutil/transport_internal.h"

namespace sso::clientutil {

inline constexpr std::chrono::milliseconds ExponentialBackOffInitialInterval{100};
inline constexpr double ExponentialBackOffMultiplier = 1.4142;
inline constexpr double ExponentialBackOffRandomization = 0.5;
inline constexpr std::chrono::seconds ExponentialBackOffMaxInterval{60};

// The waits between attempts: each drawn uniformly within ±50% of the
// current interval, which then grows by the multiplier up to the ceiling.
class BackOff {
 public:
  // `uniform` gives numbers in [0, 1).
  explicit BackOff(std::function<double()> uniform);
  std::chrono::nanoseconds NextWait();
  std::chrono::nanoseconds currentInterval() const { return interval_; }

 private:
  std::function<double()> uniform_;
  std::chrono::nanoseconds interval_ = ExponentialBackOffInitialInterval;
};

class BalancedBackend final : public Backend {
 public:
  // `res` and `clock` must outlive the backend.
  [[nodiscard]] static platform::Result<std::unique_ptr<BalancedBackend>> New(
      const BackendOptions& config, Resolver& res, platform::SteadyClock& clock = platform::SystemSteadyClock());
  ~BalancedBackend() override;

  [[nodiscard]] platform::Result<void> Call(const platform::Context& ctx, std::string_view shard, std::string_view path,
                                            const nlohmann::ordered_json& request, nlohmann::json* response) override;
  void Close() override { tracker_->Close(); }

  std::string getURIForRequest(std::string_view shard, std::string_view path) const;
  TransportCache& transports() { return *transports_; }
  BackendTracker& tracker() { return *tracker_; }

 private:
  BalancedBackend() = default;
  struct Attempt;
  Attempt do_(const platform::Context& ctx, Sequence& seq, const std::string& url, const std::string& body);

  std::unique_ptr<Logger> log_;
  std::unique_ptr<BackendTracker> tracker_;
  std::unique_ptr<TransportCache> transports_;
  Resolver* resolver_ = nullptr;
  bool sharded_ = false;
  std::string baseText_;  // the URL as configured
  std::string scheme_, userinfo_, hostPort_, basePath_, query_;
};

}  // namespace sso::clientutil
