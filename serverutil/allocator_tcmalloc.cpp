// The releaser's hooks for tcmalloc, linked only into builds that use it.
#include <gperftools/malloc_extension.h>

#include "serverutil/memory.h"

namespace sso::serverutil {

AllocatorHooks SystemAllocator() {
  return {
      .sample =
          [] {
            MallocExtension* m = MallocExtension::instance();
            AllocatorHooks::Sample s;
            m->GetNumericProperty("generic.current_allocated_bytes", &s.in_use);
            m->GetNumericProperty("tcmalloc.pageheap_free_bytes", &s.free_heap);
            return s;
          },
      .release = [] { MallocExtension::instance()->ReleaseFreeMemory(); },
  };
}

}  // namespace sso::serverutil
