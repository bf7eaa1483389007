// Request tracing: incoming requests become server spans and outgoing
// backend requests client spans, reported to a Zipkin collector over HTTP
// from a thread of their own. Trace context travels in the B3 headers.
//
// Tracing is decided once, by Init at process start, and may be turned off
// again by the one-time set-up inside the first WrapHandler; afterwards
// Enabled() only reads. Everything here is thread-safe.
//
// Spans record the method, the path and the status of a request, never its
// query string or form values: tickets and nonces travel there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.h"

namespace sso::tracing {

// The process-wide switch; false until Init has found a usable
// configuration file.
bool Enabled();

// Decides the switch from "TRACING_ENABLE" and the configuration file
// ("TRACING_CONFIG", by default "/etc/tracing/client.conf", a JSON object
// with "report_url"), logging a warning for a broken file, and keeps the
// program name for the service name. Call once from main, before the
// command line is parsed and before any thread is started.
void Init(int argc, char** argv);

// `h` unchanged while tracing is off; otherwise runs the one-time set-up
// (local endpoint from `endpointAddr`, "host:port"; reporter) and, if
// tracing is still on, returns `h` inside a layer that records one server
// span per request. The layer never changes a response. Blocks only on the
// address resolution of the set-up.
platform::http::Handler WrapHandler(platform::http::Handler h, std::string_view endpointAddr);

// The client span of one outgoing request, for a backend transport. Made
// while tracing is on, it continues the trace of the server span whose
// request's context it is given (or starts one) and is reported when finished;
// made while tracing is off it does nothing. Use from one thread.
class ClientSpan {
 public:
  // `path` is the request path without its query.
  static ClientSpan Start(const platform::Context& ctx, std::string_view method, std::string_view path);

  ClientSpan(ClientSpan&& other) noexcept;
  ClientSpan& operator=(ClientSpan&&) = delete;
  // An unfinished span is finished without a status.
  ~ClientSpan();

  bool Recording() const { return state_ != nullptr; }

  // The B3 headers that carry this span to the backend, as "Name: value"
  // lines (what curl_slist_append takes); empty when not recording.
  std::vector<std::string> HeaderLines() const;

  // Ends the span with the reply's status; 0 (no reply) and `error`
  // mark it failed. Later calls do nothing.
  void Finish(int status, std::string_view error = {});

  struct State;

 private:
  explicit ClientSpan(State* state) : state_(state) {}
  State* state_ = nullptr;
};

}  // namespace sso::tracing
