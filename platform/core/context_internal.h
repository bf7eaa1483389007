// What a context holds, exposed for its tests.
#pragma once

#include <cstddef>

#include "platform/core/context.h"

namespace sso::platform::internal {

// The children of `ctx` not yet ended: each drops out of its parent when it
// is cancelled, times out or is destroyed, so a long-lived parent does not
// grow with the requests it has served.
size_t LiveChildren(const Context& ctx);

}  // namespace sso::platform::internal
