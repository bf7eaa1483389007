// The releaser's hooks for tcmalloc, linked only into builds that use it.
#include <gperftools/malloc_extension.h>

#include <algorithm>

#include "serverutil/memory.h"

namespace sso::serverutil {
namespace {

size_t Property(const char* name) {
  size_t value = 0;
  MallocExtension::instance()->GetNumericProperty(name, &value);
  return value;
}

}  // namespace

AllocatorHooks SystemAllocator() {
  return {
      .sample =
          [] {
            return AllocatorHooks::Sample{.in_use = Property("generic.current_allocated_bytes"),
                                          .free_heap = Property("tcmalloc.pageheap_free_bytes")};
          },
      // In steps: the page heap's lock is let go between them, so a loop
      // thread that needs a new span meanwhile waits for one step at most.
      .release =
          [] {
            constexpr size_t kStep = 2 << 20;
            for (int i = 0; i < 4096; ++i) {
              size_t free = Property("tcmalloc.pageheap_free_bytes");
              if (free == 0) break;
              MallocExtension::instance()->ReleaseToSystem(std::min(free, kStep));
            }
          },
  };
}

}  // namespace sso::serverutil
