/*
 * Turns the kernel's figures for this process into metric families, read afresh at each
 * collection. Collect calls ReadSelfStat, which reads the stat line and the boot time and passes
 * both to ParseProcStat, a function of its arguments alone that can be tested without /proc. The
 * descriptor count and its limit are read separately. A failed read travels up as a failed Result,
 * and Collect then skips only the families that depend on it.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/file.h"

namespace sso::platform::metrics {
namespace {

SSO_DEFINE_ERROR(ErrBadStat, "metrics: malformed /proc stat line");

// Far more than /proc/stat holds on a machine with a thousand CPUs.
constexpr size_t kMaxProcFile = 4 << 20;

// The qualified call is needed: this one-argument function hides the platform's ReadFile inside
// the namespace.
Result<std::string> ReadFile(const char* path) { return platform::ReadFile(path, kMaxProcFile); }

// The stat line gives the start of the process in ticks since boot, so this value is needed to
// turn it into Unix time.
Result<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix with its blank is six characters long, so substr(6) starts at the digits.
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return Fail(Error::New("metrics: no btime in /proc/stat"));
}

Result<long> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Fail(Error::Format("open /proc/self/fd: {}", std::strerror(errno)));
  long n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other entries are one per open descriptor. With 0, 1 and 2 open the
    // loop counts 4, as the stream's own is listed too.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

class ProcessCollector final : public Collector {
 public:
  // The names of all families Collect can emit, even if a figure is unreadable at the moment. Keep
  // the two lists in step.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",  "process_max_fds",
            "process_open_fds",           "process_resident_memory_bytes",
            "process_start_time_seconds", "process_virtual_memory_bytes"};
  }

  void Collect(std::vector<Family>& out) const override {
    auto gauge = [&](const char* name, const char* help, double v) {
      out.push_back(Family{name, help, Type::kGauge, {Sample{{}, v}}});
    };
    // These four figures come from one read, so they appear or are missing together. CPU time only
    // grows and is therefore a counter, built without the gauge helper.
    if (auto st = ReadSelfStat()) {
      out.push_back(Family{"process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.",
                           Type::kCounter,
                           {Sample{{}, st->cpu_seconds}}});
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", st->virtual_bytes);
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", st->resident_bytes);
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            st->start_time_seconds);
    }
    if (auto fds = OpenFds()) {
      gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*fds));
    }
    rlimit lim{};
    // rlim_cur is the soft limit, the one the kernel enforces. "No limit" is reported as -1
    // instead of a huge number.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      gauge("process_max_fds", "Maximum number of open file descriptors.",
            lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur));
    }
  }
};

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size, double boot_time) {
  // The command name is in parentheses and may itself hold spaces and
  // parentheses, so fields are counted from the last ')'.
  auto close = stat.rfind(')');
  // The tick rate is a divisor below, and sysconf returns -1 when it fails.
  if (close == std::string_view::npos || ticks_per_second <= 0) return Fail(ErrBadStat);
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  size_t pos = close + 1;
  while (pos < stat.size()) {
    while (pos < stat.size() && (stat[pos] == ' ' || stat[pos] == '\n')) ++pos;
    size_t end = pos;
    while (end < stat.size() && stat[end] != ' ' && stat[end] != '\n') ++end;
    // Blanks at the end of the line leave end equal to pos and must not add an empty field.
    if (end > pos) fields.push_back(stat.substr(pos, end - pos));
    pos = end;
  }
  // Takes the field number counted from 1 over the whole line, so field 14 is fields[11]. n must
  // be at least 3, or the subtraction wraps.
  auto field = [&](size_t n, double& v) {
    if (n - 3 >= fields.size()) return false;
    auto f = fields[n - 3];
    long long x = 0;
    auto r = std::from_chars(f.data(), f.data() + f.size(), x);
    // from_chars stops at the first character that does not fit, so "12x" is caught only by
    // checking that the whole field was used.
    if (r.ec != std::errc() || r.ptr != f.data() + f.size()) return false;
    v = static_cast<double>(x);
    return true;
  };
  double utime, stime, threads, start, vsize, rss;
  if (!field(14, utime) || !field(15, stime) || !field(20, threads) || !field(22, start) || !field(23, vsize) ||
      !field(24, rss)) {
    return Fail(ErrBadStat);
  }
  ProcStat s;
  double ticks = static_cast<double>(ticks_per_second);
  // CPU and start times are in ticks: 250 + 50 at 100 per second is 3 seconds. rss below is in
  // pages, while vsize is already in bytes.
  s.cpu_seconds = (utime + stime) / ticks;
  s.threads = static_cast<long>(threads);
  s.start_time_seconds = boot_time + start / ticks;
  s.virtual_bytes = vsize;
  s.resident_bytes = rss * static_cast<double>(page_size);
  return s;
}

Result<ProcStat> ReadSelfStat() {
  auto text = ReadFile("/proc/self/stat");
  if (!text) return Fail(text.error());
  auto boot = BootTime();
  if (!boot) return Fail(boot.error());
  return ParseProcStat(*text, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), *boot);
}

std::unique_ptr<Collector> NewProcessCollector() { return std::make_unique<ProcessCollector>(); }

}  // namespace sso::platform::metrics
