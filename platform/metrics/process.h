// Metrics of the running process (CPU time, memory, file descriptors,
// start time), read from /proc each time they are collected. Names and help
// texts are those Prometheus client libraries use, so existing dashboards
// work unchanged.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/error.h"
#include "platform/metrics/metrics.h"

namespace sso::platform::metrics {

// Figures from one line of /proc/<pid>/stat.
struct ProcStat {
  double cpu_seconds = 0;  // user + system time
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  long threads = 0;
};

// Parses a /proc/<pid>/stat line. `boot_time` is the "btime" of /proc/stat.
[[nodiscard]] Result<ProcStat> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                             double boot_time);

// The figures of this process, read now.
[[nodiscard]] Result<ProcStat> ReadSelfStat();

// A collector of process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A figure that cannot be read is left out of
// that scrape.
std::unique_ptr<Collector> NewProcessCollector();

}  // namespace sso::platform::metrics
