// What g++'s instrumentation needs from libFuzzer's driver, beyond what
// the driver has.
//
// Edge feedback: g++ only offers -fsanitize-coverage=trace-pc, a call at
// every basic block, which the driver of the installed clang no longer
// takes (its own handler aborts; fuzz/CMakeLists.txt links a copy in which
// that handler is weak, so this one wins). Each block's address is hashed
// into a table of 8-bit counters registered with the driver as if it were
// clang's inline counters, with a matching table of stand-in addresses so
// that the driver reports coverage ("cov:") as the number of buckets hit.
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kBuckets = size_t{1} << 16;

alignas(64) uint8_t counters[kBuckets];
uintptr_t pcs[2 * kBuckets];  // (address, flags) pairs

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing: nearby blocks land far apart.
  ++counters[(static_cast<uint64_t>(pc) * 0x9E3779B97F4A7C15ull) >> (64 - 16)];
}

// g++'s comparison tracing also reports floating-point comparisons, which
// libFuzzer has no hooks for; they carry nothing it could use, so they are
// dropped here.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

// Before main, as clang's module constructors do.
__attribute__((constructor, no_sanitize_coverage)) void RegisterCounters() {
  for (size_t i = 0; i < kBuckets; ++i) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kBuckets);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * kBuckets);
}

}  // namespace
