#include "serverutil/frame.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/core/ascii.h"
#include "platform/core/log.h"
#include "platform/http/mux.h"
#include "serverutil/frame_internal.h"

namespace sso::serverutil {

namespace http = platform::http;
namespace metrics = platform::metrics;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

SignalfdFunc signalfdFunc = ::signalfd;

namespace {

// Fixed routes cannot fail but by a programming error.
void MustSucceed(Result<void> r) {
  if (!r) {
    platform::Log(r.error().message());
    std::abort();
  }
}

// Created with the program, so that "/metrics" lists them before the first
// request.
[[maybe_unused]] const ServingMetrics& kRegisteredAtStart = servingMetrics();

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for the first termination signal, then drains the server in two
// steps. First the notice: "/health" answers 503 so that a load balancer
// checking it stops sending, while the listener stays open and every
// request, from new connections too, is still served (with "Connection:
// close", so that no kept-alive connection outlives it). The notice lasts
// kDrainNotice, or nothing when no connection is open at the signal (no
// connection at one moment proves nothing later: a balancer that sends each
// request on a new connection often has none open). Then the shutdown
// proper: the listener closes, idle connections close (by then the
// balancer has stopped using them, so none is closed under a request it is
// sending), and running requests finish. Both steps together take at most
// gracefulShutdownTimeout. Further signals stay pending and change nothing.
class ShutdownTask {
 public:
  // Takes the signal queue; fails when it, or the task's stop signal,
  // cannot be made: the process could then never be stopped gracefully.
  static Result<std::unique_ptr<ShutdownTask>> Start(http::Server& server, std::atomic<bool>& draining) {
    sigset_t set = TerminationSignals();
    int signal_fd = signalfdFunc(-1, &set, SFD_CLOEXEC);
    if (signal_fd < 0) return Fail(Error::Format("signalfd: {}", std::strerror(errno)));
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
      int err = errno;
      close(signal_fd);
      return Fail(Error::Format("eventfd: {}", std::strerror(err)));
    }
    return std::unique_ptr<ShutdownTask>(new ShutdownTask(server, draining, signal_fd, stop_fd));
  }

  ~ShutdownTask() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    close(signal_fd_);
    close(stop_fd_);
    // Signals that arrived during the drain are dropped here rather than
    // left pending for a later serve.
    sigset_t set = TerminationSignals();
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
  }

  // Waits until the drain that a signal started has finished.
  void Wait() { thread_.join(); }

 private:
  ShutdownTask(http::Server& server, std::atomic<bool>& draining, int signal_fd, int stop_fd)
      : server_(server), draining_(draining), signal_fd_(signal_fd), stop_fd_(stop_fd) {
    thread_ = std::thread([this] { Run(); });
  }

  // Waits for the stop signal, and for a termination signal when
  // `want_signal`, until `until` (forever without it).
  enum class Woken { kSignal, kStop, kTimeout };
  Woken WaitEvent(bool want_signal, std::optional<platform::Context::Clock::time_point> until) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    for (;;) {
      int timeout_ms = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - platform::Context::Clock::now());
        timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      int n = poll(fds, want_signal ? 2 : 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[0].revents & POLLIN)) return Woken::kStop;
      if (n == 0) return Woken::kTimeout;
      if (want_signal && (fds[1].revents & POLLIN)) return Woken::kSignal;
    }
  }

  void Run() {
    if (WaitEvent(true, std::nullopt) != Woken::kSignal) return;
    signalfd_siginfo info;
    [[maybe_unused]] ssize_t n = read(signal_fd_, &info, sizeof info);

    // "/health" fails before the line goes out, so that whoever reads the
    // line (a supervisor, a test) already sees the replica draining.
    draining_.store(true, std::memory_order_relaxed);
    platform::Log("exiting");
    auto now = platform::Context::Clock::now();
    auto deadline = now + gracefulShutdownTimeout;
    if (server_.Stats().connections > 0 && WaitEvent(false, now + kDrainNotice) == Woken::kStop) return;
    if (!server_.Shutdown(deadline)) {
      if (auto closed = server_.Close(); !closed) platform::Logf("error terminating server: {}", closed.error());
    }
  }

  http::Server& server_;
  std::atomic<bool>& draining_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

// "/health": "OK", or 503 once the drain has begun. It stays outside every
// layer of the application (load shedding above all), so that a replica
// that refuses work for a moment is not taken out of its balancer's
// rotation.
http::Handler HealthHandler(const std::atomic<bool>* draining) {
  return [draining](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (draining && draining->load(std::memory_order_relaxed)) {
      w.WriteHeader(503);
      w.Write("draining");
      return;
    }
    w.WriteHeader(200);
    w.Write("OK");
  };
}

void WriteMetrics(http::ResponseWriter& w, http::Request&) {
  std::string text = metrics::Registry::Default().TextExposition();
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.WriteHeader(200);
  w.Write(text);
}

// The "method" label: the lower-cased method when it is a standard one,
// else "other", so invented methods cannot add series without bound.
std::string MethodLabel(std::string_view method) {
  static constexpr std::string_view kStandard[] = {"get",     "head",    "post",  "put",  "delete",
                                                   "connect", "options", "trace", "patch"};
  std::string lower = platform::ascii::ToLower(method);
  for (std::string_view m : kStandard) {
    if (lower == m) return lower;
  }
  return "other";
}

}  // namespace

const ServingMetrics& servingMetrics() {
  static const ServingMetrics m{
      metrics::MustRegister(metrics::Registry::Default().NewCounterVec(
          {"http_requests_total", "Total number of requests.", {{"handler", "all"}}}, {"code", "method"})),
      metrics::MustRegister(
          metrics::Registry::Default().NewGauge({"http_requests_inflight", "Number of in-flight requests.", {}})),
      metrics::MustRegister(metrics::Registry::Default().NewCounter(
          {"http_input_budget_refusals_total",
           "Requests refused because the input held by unfinished requests passed the budget.",
           {}})),
  };
  return m;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// With libsystemd's sd_notify. Only a process started by a service manager
// has NOTIFY_SOCKET, so only then is libsystemd loaded: elsewhere its
// library and the ones it brings (about 1 MB resident) are never mapped,
// and no program needs it to start.
void NotifyReady() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    platform::Logf("warning: readiness not reported: {}", why != nullptr ? why : "cannot load libsystemd");
    return;
  }
  using SdNotify = int (*)(int, const char*);
  if (auto notify = reinterpret_cast<SdNotify>(dlsym(lib, "sd_notify")); notify != nullptr) {
    (void)notify(0, "READY=1");
  }
  // Kept open, as a linked library would be.
}

http::Handler instrumentHandler(http::Handler handler) {
  return [next = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    const ServingMetrics& m = servingMetrics();
    m.inFlightRequests.Inc();
    auto leave = [&m, &w, &r] {
      m.inFlightRequests.Dec();
      int code = w.Status() == 0 ? 200 : w.Status();
      m.totalRequests.WithLabelValues({std::to_string(code), MethodLabel(r.method)}).Inc();
    };
    // Also when the handler threw or abandoned the response: the request
    // has left either way.
    try {
      next(w, r);
    } catch (...) {
      leave();
      throw;
    }
    w.AfterResponse(leave);
  };
}

http::Handler frameHandler(http::Handler handler, std::vector<std::pair<std::string, http::Handler>> routes,
                           const std::atomic<bool>* draining) {
  http::ServeMux mux;
  MustSucceed(mux.Handle("/health", HealthHandler(draining)));
  MustSucceed(mux.Handle("/metrics", WriteMetrics));
  for (auto& [pattern, route] : routes) MustSucceed(mux.Handle(pattern, std::move(route)));
  MustSucceed(mux.Handle("/", instrumentHandler(std::move(handler))));
  if (!draining) return mux;
  return [draining, mux = std::move(mux)](http::ResponseWriter& w, http::Request& r) {
    // Set before the handler runs, so that whatever it answers the
    // connection ends after this exchange.
    if (draining->load(std::memory_order_relaxed)) w.Header().Set("Connection", "close");
    mux(w, r);
  };
}

std::unique_ptr<http::Server> newFrameServer(http::Handler handler, FrameOptions options,
                                             const std::atomic<bool>* draining) {
  // The frame's endpoints take no body, so no memory is kept for one.
  for (const char* path : {"/health", "/metrics"}) options.server.bodiless_paths.emplace_back(path);
  options.server.on_input_budget_refusal = [also = std::move(options.server.on_input_budget_refusal)] {
    servingMetrics().inputBudgetRefusals.Inc();
    if (also) also();
  };
  return std::make_unique<http::Server>(frameHandler(std::move(handler), std::move(options.routes), draining),
                                        std::move(options.server));
}

Result<void> ServeUntilSignal(http::Handler handler, std::string_view addr, FrameOptions options) {
  // Before the server starts its threads, so that they all inherit the mask.
  BlockTerminationSignals();

  auto listening = std::move(options.listening);
  auto stopped = std::move(options.stopped);
  // Declared before the server, which reads it until it is destroyed.
  std::atomic<bool> draining = false;
  std::unique_ptr<http::Server> server = newFrameServer(std::move(handler), std::move(options), &draining);
  if (auto r = server->Listen(addr); !r) return r;

  auto shutdown = ShutdownTask::Start(*server, draining);
  if (!shutdown) return Fail(shutdown.error());
  NotifyReady();
  struct Stopped {
    const std::function<void()>& f;
    ~Stopped() {
      if (f) f();
    }
  };
  std::optional<Stopped> stop_hook;
  if (listening) {
    stop_hook.emplace(stopped);
    listening(*server);
  }

  auto served = server->Serve();
  if (!served && served.error() == http::ErrServerClosed) {
    (*shutdown)->Wait();
    return Ok();
  }
  return served;
}

void WaitForTerminationSignal() {
  BlockTerminationSignals();
  NotifyReady();
  sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  platform::Log("exiting");
}

}  // namespace sso::serverutil
