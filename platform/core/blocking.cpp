#include "platform/core/blocking.h"

namespace sso::platform {

namespace {
thread_local BlockingHooks* t_hooks = nullptr;
thread_local int t_depth = 0;
}  // namespace

BlockingHooks* SetThreadBlockingHooks(BlockingHooks* hooks) noexcept {
  BlockingHooks* previous = t_hooks;
  t_hooks = hooks;
  return previous;
}

BlockingScope::BlockingScope() noexcept {
  if (t_depth++ == 0 && t_hooks) t_hooks->EnterBlocking();
}

BlockingScope::~BlockingScope() {
  if (--t_depth == 0 && t_hooks) t_hooks->LeaveBlocking();
}

}  // namespace sso::platform
