#include "platform/core/clock.h"

namespace sso::platform {

namespace {
class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace sso::platform
