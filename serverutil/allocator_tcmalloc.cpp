// The releaser's hooks for tcmalloc, linked only into builds that use it.
#include <gperftools/malloc_extension.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serverutil/memory.h"

namespace sso::serverutil {
namespace {

// Whether tcmalloc samples allocations: it reads this variable when it
// starts, and a period of 0 (the default) keeps no samples.
bool Sampling() {
  const char* value = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (value == nullptr) return false;
  const std::string_view text(value);
  long long period = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), period);
  return ec == std::errc() && period > 0;
}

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
      .heap_profile = Sampling() ? std::function<std::string()>([] {
        std::string sample;
        MallocExtension::instance()->GetHeapSample(&sample);
        return sample;
      })
                                 : nullptr,
  };
}

}  // namespace sso::serverutil
