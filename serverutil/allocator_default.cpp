// Builds without tcmalloc (the sanitizers' allocator, glibc's): nothing to
// release on request.
#include "serverutil/memory.h"

namespace sso::serverutil {

AllocatorHooks SystemAllocator() { return {}; }

}  // namespace sso::serverutil
