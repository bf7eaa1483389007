// The parts of tracing that tests reach: the start-up decision, the local
// endpoint, B3 parsing, span encoding, the reporter and the tracer that
// the server layer and client spans share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"

namespace sso::tracing {

struct TracingConfig {
  std::string ReportURL;  // "report_url"
};

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

inline constexpr std::string_view kDefaultConfigPath = "/etc/tracing/client.conf";

// The start-up decision: the configuration to trace with, or nullopt for
// off. Logs the warnings of a broken file; an unreadable one is silent.
std::optional<TracingConfig> decideTracing(const EnvLookup& env);

// `url` with the password of its user information replaced by "xxxxx",
// fit for a log line.
std::string RedactedURL(std::string_view url);

// "TRACING_SERVICE" when set and not empty, else the base name of `argv0`.
std::string getServiceName(const EnvLookup& env, std::string_view argv0);

struct Endpoint {
  std::string service_name;
  std::string ipv4;  // "" when the host has none
  std::string ipv6;
  uint16_t port = 0;
};

// Splits "host:port", checks the port and resolves the host to its first
// IPv4 and first IPv6 address; fails when it resolves to neither.
[[nodiscard]] platform::Result<Endpoint> newEndpoint(std::string service, std::string_view endpointAddr);

// Ids as sent on the wire, lower-case hex: trace ids 16 or 32 digits,
// span ids 16.
struct SpanContext {
  std::string trace_id;
  std::string span_id;
};

// The caller's context from the B3 headers ("X-B3-TraceId" and
// "X-B3-SpanId", or the single "b3" header); nullopt when there is none
// or it is malformed, which starts a new trace. A parent span id that is
// sent must be well-formed too.
std::optional<SpanContext> ParseB3(const platform::http::Header& header);

// Longer request paths are cut to this many bytes before they are
// recorded, which bounds the memory of a held span.
inline constexpr size_t kMaxRecordedPath = 512;

struct Span {
  std::string trace_id, id, parent_id;  // parent_id "" for a root span
  bool server = true;                   // kind SERVER, else CLIENT
  std::string name;
  std::string method, path;
  int status = 0;  // 0: no reply
  std::string error;
  int64_t timestamp_us = 0;
  int64_t duration_us = 0;
};

// A Zipkin v2 JSON list of `spans`, each with `local` as its endpoint.
std::string ZipkinJSON(const std::vector<Span>& spans, const Endpoint& local);

struct ReporterOptions {
  size_t batch_size = 100;
  std::chrono::milliseconds interval{1000};
  // Spans kept while the collector cannot be reached; the oldest go first.
  size_t max_held = 1000;
  std::chrono::milliseconds post_timeout{5000};
};

// Sends one JSON span list; an Error for a failed delivery. `retry` is set
// when the same list may succeed later (the collector was unreachable or
// answered 5xx), cleared when the collector refused it for good.
using PostFunc = std::function<platform::Result<void>(const std::string& json, bool& retry)>;

// POSTs to `url` with libcurl, bounded by `timeout`.
PostFunc CurlPost(std::string url, std::chrono::milliseconds timeout);

// Collects finished spans and sends them from its own thread: a batch as
// soon as `batch_size` spans wait, otherwise every `interval`. Add never
// blocks on the network. The destructor sends nothing more and joins.
//
// Every loop thread adds a span per request, so Add mostly touches only a
// small buffer of the calling thread and takes the shared lock once per
// kLocalBatch spans: one mutex taken by every request serialised the loop
// threads. The buffers count against `max_held`, and the reporter's thread
// empties them on each round, so spans of an idle thread still go out.
class Reporter {
 public:
  Reporter(Endpoint local, PostFunc post, ReporterOptions options = {});
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Add(Span span);

  // Spans waiting or being posted.
  size_t Held();
  uint64_t Dropped();

 private:
  static constexpr size_t kLocalBatch = 16;

  // One thread's spans not yet in held_. Shared with the thread's cache,
  // so that either may go first.
  struct Local {
    std::mutex mu;            // taken before mu_, never after
    std::vector<Span> spans;  // guarded by mu
  };

  Local& ThisThreadsLocal();
  void AppendLocked(std::vector<Span>& spans);  // mu_ held
  void CollectLocals();                         // mu_ not held
  void Run();

  const uint64_t id_;  // tells thread caches of reporters apart
  const Endpoint local_;
  const PostFunc post_;
  const ReporterOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Span> held_;                       // guarded by mu_
  size_t sending_ = 0;                          // guarded by mu_: spans of the post under way
  size_t doomed_ = 0;                           // guarded by mu_: of those, dropped if it fails
  uint64_t dropped_ = 0;                        // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  bool wake_pending_ = false;                   // guarded by mu_: a full batch waits
  std::vector<std::shared_ptr<Local>> locals_;  // guarded by mu_
  // Read without mu_ by Add to decide when to flush and wake.
  std::atomic<size_t> buffered_{0};  // spans in the locals
  std::atomic<size_t> queued_{0};    // held_.size() + sending_ - doomed_
  std::atomic<bool> wake_asked_{false};
  std::thread thread_;
};

// Records spans into a reporter.
class Tracer {
 public:
  explicit Tracer(Reporter& reporter, const platform::Clock& clock = platform::SystemClock())
      : reporter_(reporter), clock_(clock) {}

  // The layer that records a server span around `h`.
  platform::http::Handler Wrap(platform::http::Handler h);

  Reporter& reporter() { return reporter_; }
  const platform::Clock& clock() const { return clock_; }

 private:
  Reporter& reporter_;
  const platform::Clock& clock_;
};

// The tracer client spans use; nullptr while tracing is off. For tests.
void setClientTracer(Tracer* tracer);

// Fresh random ids in wire form.
std::string NewTraceID();
std::string NewSpanID();

}  // namespace sso::tracing
