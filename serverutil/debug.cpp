/*
 * Answers debug requests over HTTP by reading /proc, the gperftools profiler and libbacktrace when
 * a request arrives, so little is gathered beforehand. DebugMux builds its routes once, at first
 * use, and DebugHandler forwards to it. Two registries outlive requests, each behind its own
 * mutex: the published variables, whose functions run under the lock, and the heap profile
 * function, which is copied out and run without it. A CPU profile is the one reply that is
 * deferred: its handler starts the profiler, a blocking worker waits and collects the file, and
 * the reply follows on the loop.
 */
#include "serverutil/debug.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/metrics/process.h"

namespace sso::serverutil {

namespace http = platform::http;

namespace {

// Set during static initialisation, so uptime counts from about program start; the steady clock
// keeps it unaffected by changes to the system time.
const auto kStarted = std::chrono::steady_clock::now();

// What /proc tells about this process, or a CPU profile: far below this.
constexpr size_t kMaxReadSize = 64 << 20;

// A file that cannot be read gives "", which callers see as no arguments, no field or an empty
// profile.
std::string ReadWhole(const char* path) { return platform::ReadFile(path, kMaxReadSize).value_or(""); }

// Splits at the NUL that ends each argument. For "a\0b\0", start goes 0, 2, 4 and stops at the
// size, giving "a" and "b" with no empty string at the end; an empty argument in the middle is
// kept.
std::vector<std::string> CommandLine() {
  std::string raw = ReadWhole("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A field of /proc/self/status such as "Threads", or -1.
long StatusField(std::string_view field) {
  std::istringstream in(ReadWhole("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so a field that is only the beginning of a longer name does
    // not match. The size test comes first to keep the index in range.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      long v = -1;
      size_t i = field.size() + 1;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      // Parsing stops at the first non-digit, so "5120 kB" gives 5120; with no number there, v
      // stays -1.
      std::from_chars(line.data() + i, line.data() + line.size(), v);
      return v;
    }
  }
  return -1;
}

// Guards Published(), and stays held while the published functions run.
std::mutex vars_mu;
// Allocated once and never freed, so the map can be used from other static constructors and during
// exit. Callers must hold vars_mu.
std::map<std::string, std::function<nlohmann::ordered_json()>>& Published() {
  static auto* vars = new std::map<std::string, std::function<nlohmann::ordered_json()>>();
  return *vars;
}

void ServeVars(http::ResponseWriter& w, http::Request&) {
  nlohmann::ordered_json vars;
  vars["cmdline"] = CommandLine();
  nlohmann::ordered_json mem;
  if (auto st = platform::metrics::ReadSelfStat()) {
    mem["resident_bytes"] = static_cast<int64_t>(st->resident_bytes);
    mem["virtual_bytes"] = static_cast<int64_t>(st->virtual_bytes);
    vars["cpu_seconds"] = st->cpu_seconds;
  }
  // The kernel gives this field in kB: 5120 becomes 5242880 bytes. An unreadable field is left
  // out, whereas "threads" below would show -1.
  if (long peak = StatusField("VmHWM"); peak >= 0) mem["peak_resident_bytes"] = int64_t{peak} * 1024;
  vars["memstats"] = mem;
  vars["threads"] = StatusField("Threads");
  vars["uptime_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  vars["pid"] = static_cast<int64_t>(getpid());
  {
    std::lock_guard lock(vars_mu);
    // Published members come after the built-in ones, in name order; one that reuses a built-in
    // name replaces its value.
    for (const auto& [name, value] : Published()) vars[name] = value();
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(vars.dump(1) + "\n");
}

// ---- Symbols ----------------------------------------------------------------
//
// pprof's remote symbol lookup: GET answers whether lookups work; a POST
// (or a GET with a query) lists addresses joined by "+" and is answered
// with "0xADDR name" for each address that names a function. Names come
// from the symbol tables of the loaded files, read by libbacktrace.

// The one reader, built on first use; null when it cannot be made.
backtrace_state* Symbols() {
  // Threaded mode lets concurrent requests share this state. libbacktrace has no call to free one,
  // hence a single state for the process. Errors are ignored here and show up as missing names.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// The (demangled) name of the function holding `pc`, or "".
std::string SymbolFor(uintptr_t pc) {
  backtrace_state* state = Symbols();
  if (state == nullptr) return "";
  std::string name;
  // The callback runs before this call returns, so passing the address of a local is fine. An
  // address without a symbol arrives as a null symname and leaves the name empty.
  backtrace_syminfo(
      state, pc,
      [](void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
        if (symname != nullptr) *static_cast<std::string*>(data) = symname;
      },
      [](void*, const char*, int) {}, &name);
  if (name.empty()) return name;
  int status = 0;
  // Names that are not mangled, such as those of C functions, fail to demangle and are returned as
  // they are. The result is malloc'd, so it is released with free, which accepts null.
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return name;
}

// Whether lookups give names in this process: this function's own address
// must resolve.
bool SymbolsWork() {
  static const bool works = !SymbolFor(reinterpret_cast<uintptr_t>(&SymbolsWork)).empty();
  return works;
}

void ServeSymbol(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string_view list = r.method == "POST" ? std::string_view(r.body) : std::string_view(r.raw_query);
  if (list.empty()) {
    w.WriteHeader(200);
    w.Write("num_symbols: 1\n");
    return;
  }
  std::string out;
  size_t start = 0;
  // For "0x10+0x20" (size 9), start goes 0, 5, 10. Start may equal the size after a trailing "+";
  // that yields an empty word, which is skipped.
  while (start <= list.size()) {
    const size_t end = std::min(list.find('+', start), list.size());
    std::string_view word = list.substr(start, end - start);
    start = end + 1;
    if (!word.starts_with("0x") && !word.starts_with("0X")) continue;
    // from_chars does not accept a "0x" prefix in base 16, so it is removed first.
    word.remove_prefix(2);
    uintptr_t pc = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // The whole word must be hexadecimal and fit a pointer; otherwise it is skipped without
    // failing the rest of the list.
    if (ec != std::errc() || ptr != word.data() + word.size()) continue;
    std::string name = SymbolFor(pc);
    if (name.empty()) continue;
    out += fmt::format("{:#x} {}\n", pc, name);
  }
  w.WriteHeader(200);
  w.Write(out);
}

// ---- Heap profile -----------------------------------------------------------

std::mutex heap_mu;
// An empty function means there is no heap profile. Callers must hold heap_mu; like Published(),
// it is never freed.
std::function<std::string()>& HeapProfile() {
  static auto* profile = new std::function<std::string()>();
  return *profile;
}

void ServeHeap(http::ResponseWriter& w, http::Request&) {
  std::function<std::string()> profile;
  {
    // Copied so that a slow sample does not hold up the index or EnableHeapProfile. A call may
    // therefore still be running after the function has been taken away.
    std::lock_guard lock(heap_mu);
    profile = HeapProfile();
  }
  if (!profile) {
    http::Error(w, "Unknown profile", 404);
    return;
  }
  std::string sample = profile();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"heap\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(sample);
}

void ServeIndex(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/debug/pprof/";
  // This route also receives unknown paths below its prefix, which must get 404 instead of the
  // index.
  if (r.path != kPrefix) {
    http::Error(w, "Unknown profile", 404);
    return;
  }
  bool heap;
  {
    std::lock_guard lock(heap_mu);
    heap = static_cast<bool>(HeapProfile());
  }
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
      "<p>Profiles:</p>\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process, "
      "arguments separated by NUL bytes</li>\n";
  if (heap) {
    page +=
        "<li><a href=\"heap\">heap</a>: a sample of the memory in use, with the stacks that "
        "allocated it (tcmalloc's heap profile, read by pprof)</li>\n";
  }
  page +=
      "<li><a href=\"profile?seconds=30\">profile</a>: a CPU profile (gperftools format, read "
      "by pprof); the duration in seconds is the GET parameter <code>seconds</code> "
      "(default 30)</li>\n";
  // The same test decides whether DebugMux adds the route, so the link and the route appear
  // together.
  if (SymbolsWork()) {
    page +=
        "<li><a href=\"symbol\">symbol</a>: function names for addresses, for pprof "
        "(POST them joined by +)</li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

void ServeCmdline(http::ResponseWriter& w, http::Request&) {
  std::string out;
  for (const auto& arg : CommandLine()) {
    if (!out.empty()) out += '\0';
    out += arg;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(out);
}

// The profiler is process-wide: one profile at a time.
std::atomic<bool> profiling{false};

void ServeProfile(http::ResponseWriter& w, http::Request& r) {
  // Bounded, so that no request can hold the profiler (and a thread) for
  // long, nor overflow the duration.
  constexpr long long kMaxSeconds = 60;
  long long seconds = 30;
  std::string text = r.FormValue("seconds");
  if (!text.empty()) {
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Checking the end pointer refuses "1.5", where parsing stops after the 1; a value too large
    // for the type is reported in ec. Both 1 and 60 are accepted.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || seconds < 1 || seconds > kMaxSeconds) {
      http::Error(w, "Bad Request: seconds must be a whole number from 1 to 60", 400);
      return;
    }
  }
  // Tests and sets in one step, so of two simultaneous requests only one proceeds. From here the
  // flag must be cleared by whichever path ends the run: a failure branch below, or the worker.
  if (profiling.exchange(true)) {
    http::Error(w, "Could not enable CPU profiling: cpu profiling already in use", 500);
    return;
  }
  char path[] = "/tmp/sso-cpu-profile-XXXXXX";
  // Creates the file and writes its unique name into path. The descriptor is not needed, as the
  // profiler opens the file by name.
  int fd = mkstemp(path);
  if (fd < 0) {
    profiling = false;
    http::Error(w, "Could not enable CPU profiling: cannot create a temporary file", 500);
    return;
  }
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    profiling = false;
    http::Error(w, "Could not enable CPU profiling: the profiler did not start", 500);
    return;
  }
  // The wait blocks, so it runs on the blocking pool; it ends early when
  // the client goes away. The reply is written back on the loop.
  struct Result {
    std::string profile;
    http::ResponseWriter::Pending pending;
  };
  // Shared by the worker, the reply and the refusal branch below, since the first two run after
  // this handler may have returned. For the same reason the worker gets its own copy of the path.
  auto result = std::make_shared<Result>(Result{{}, w.Defer()});
  bool started = http::Offload(
      r,
      [ctx = r.context, seconds, path = std::string(path), result] {
        // The outcome does not matter: a wait cut short still goes through the same clean-up.
        [[maybe_unused]] auto err = ctx.WaitFor(std::chrono::seconds(seconds));
        // Stopping flushes the remaining samples and closes the file, so it must come before the
        // read. The flag is cleared last, once the profiler and the file are finished with.
        ProfilerStop();
        result->profile = ReadWhole(path.c_str());
        unlink(path.c_str());
        profiling = false;
      },
      [&w, result] {
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
        w.Header().Set("X-Content-Type-Options", "nosniff");
        w.WriteHeader(200);
        w.Write(result->profile);
        result->pending.Finish();
      });
  // The worker will not run, so its clean-up is done here, and the deferred reply must still be
  // finished.
  if (!started) {
    ProfilerStop();
    unlink(path);
    profiling = false;
    http::Unavailable(w);
    result->pending.Finish();
  }
}

}  // namespace

http::ServeMux& DebugMux() {
  static http::ServeMux* mux = [] {
    auto* m = new http::ServeMux();
    std::vector<std::pair<const char*, http::Handler>> routes = {
        {"/debug/vars", ServeVars},
        {"/debug/pprof/", ServeIndex},
        {"/debug/pprof/cmdline", ServeCmdline},
        {"/debug/pprof/heap", ServeHeap},  // 404 until EnableHeapProfile
        {"/debug/pprof/profile", ServeProfile},
    };
    // Without this route, requests for the path fall to ServeIndex and get its 404.
    if (SymbolsWork()) routes.emplace_back("/debug/pprof/symbol", ServeSymbol);
    for (const auto& [pattern, handler] : routes) {
      if (auto r = m->Handle(pattern, handler); !r) {
        platform::Log(r.error().message());
        std::abort();
      }
    }
    return m;
  }();
  return *mux;
}

void PublishVar(std::string name, std::function<nlohmann::ordered_json()> value) {
  std::lock_guard lock(vars_mu);
  if (value) {
    Published()[std::move(name)] = std::move(value);
  } else {
    // Removing a name that was not published does nothing.
    Published().erase(name);
  }
}

void EnableHeapProfile(std::function<std::string()> profile) {
  std::lock_guard lock(heap_mu);
  // Takes effect from the next request, because the route is already there and looks the function
  // up each time.
  HeapProfile() = std::move(profile);
}

http::Handler DebugHandler() {
  // The multiplexer is looked up per request, so making a handler does not build it, and routes
  // added to it later are served too.
  return [](http::ResponseWriter& w, http::Request& r) { DebugMux()(w, r); };
}

}  // namespace sso::serverutil
