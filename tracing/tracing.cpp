/*
 * Turns requests served and backend calls made by the process into Zipkin spans and joins them
 * through B3 headers. Init decides the switch from the environment and a JSON file; the first
 * WrapHandler call that finds it on resolves the local endpoint and builds the Tracer and
 * Reporter, or switches tracing off. For a request, the layer made by Wrap takes the caller's ids
 * or makes new ones and leaves them in the request's context, where ClientSpan::Start finds its
 * parent. Finished spans of both kinds go to the reporter. Init must run before WrapHandler, which
 * otherwise finds the switch off.
 */
#include "tracing/tracing.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "platform/core/ascii.h"
#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/core/random.h"
#include "platform/net/net.h"
#include "tracing/tracing_internal.h"

namespace sso::tracing {

namespace http = platform::http;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Set by Init and by the one-time set-up only; read everywhere else.
std::atomic<bool> g_enabled{false};
std::string g_argv0;                    // written by Init only
std::optional<TracingConfig> g_config;  // written by Init only
// Kept apart from g_tracer because client spans may start on threads that have not passed through
// call_once; the release store and acquire load let them see a finished Tracer.
std::atomic<Tracer*> g_client_tracer{nullptr};
Tracer* g_tracer = nullptr;  // written once, under g_setup
std::once_flag g_setup;

// The configuration file is a few lines; anything larger is not one.
constexpr size_t kMaxConfigBytes = 64 << 10;
constexpr size_t kMaxRecordedMethod = 32;

// The server span of a request, in the request's context: set by the
// server layer before the handler runs, so that the backend calls made for
// the request join it, from whatever thread they are made.
constinit const platform::Context::Key<SpanContext> kCurrentSpan;

const char* RealEnv(const char* name) { return std::getenv(name); }

// Ids need to be unique, not secret: a fast generator per thread, seeded
// from the system's.
uint64_t RandomWord() {
  thread_local std::mt19937_64 gen = [] {
    std::string seed = platform::RandomBytes(8);
    uint64_t s = 0;
    std::memcpy(&s, seed.data(), sizeof s);
    return std::mt19937_64(s);
  }();
  uint64_t v;
  do v = gen();
  while (v == 0);  // an all-zero id is invalid
  return v;
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sixteen digits, top nibble first, leading zeros kept: 0x1f gives 000000000000001f. IsHexID
  // requires such a fixed width.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xf]);
}

bool IsHexID(std::string_view s, std::initializer_list<size_t> lengths) {
  bool length_ok = false;
  for (size_t n : lengths) length_ok |= s.size() == n;
  if (!length_ok) return false;
  bool nonzero = false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    nonzero |= c != '0';
  }
  return nonzero;
}

// Parent and sampling values are only checked for form; neither is kept in the result. The single
// header allows d, for debug, where the separate one allows true and false.
std::optional<SpanContext> MakeContext(std::string_view trace, std::string_view span, std::string_view parent,
                                       std::string_view sampled, bool single) {
  if (!IsHexID(trace, {16, 32}) || !IsHexID(span, {16})) return std::nullopt;
  if (!parent.empty() && !IsHexID(parent, {16})) return std::nullopt;
  if (!sampled.empty()) {
    bool ok = single ? (sampled == "0" || sampled == "1" || sampled == "d")
                     : (sampled == "0" || sampled == "1" || sampled == "true" || sampled == "false");
    if (!ok) return std::nullopt;
  }
  // Either case is accepted, but one form is kept so that ids of the same trace compare equal.
  return SpanContext{platform::ascii::ToLower(trace), platform::ascii::ToLower(span)};
}

// Cuts by bytes and may split a UTF-8 character; AppendJSONString turns the leftover bytes into
// U+FFFD.
std::string Truncated(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }

int64_t Micros(platform::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return std::max<int64_t>(d.count(), 1);  // Zipkin takes 0 for "unknown"
}

// Runs inside call_once while g_enabled is already true. Both outcomes return normally, so a
// failed resolution also uses up the one attempt.
void initTracing(std::string_view endpointAddr) {
  auto local = newEndpoint(getServiceName(RealEnv, g_argv0), endpointAddr);
  if (!local) {
    platform::Logf("warning: error creating tracing endpoint: {}, tracing disabled", local.error().message());
    g_enabled.store(false);
    return;
  }
  // Must come before the reporter's thread can use libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ReporterOptions options;
  // Lives until the process ends, as do the spans' users.
  auto* reporter = new Reporter(*std::move(local), CurlPost(g_config->ReportURL, options.post_timeout), options);
  g_tracer = new Tracer(*reporter);
  setClientTracer(g_tracer);
  platform::Logf("tracing enabled (report_url {})", RedactedURL(g_config->ReportURL));
  g_enabled.store(true);
}

}  // namespace

std::string RedactedURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authority_end = url.find_first_of("/?#", scheme + 3);
  // Searching backwards inside the authority ignores an @ in the path and covers a password that
  // itself holds one: after the scheme, u:a@b@host becomes u:xxxxx@host.
  auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < scheme) return std::string(url);
  auto colon = url.substr(0, at).find(':', scheme + 3);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::optional<TracingConfig> decideTracing(const EnvLookup& env) {
  if (const char* e = env("TRACING_ENABLE"); e != nullptr && std::string_view(e) == "0") return std::nullopt;
  const char* p = env("TRACING_CONFIG");
  std::string path = p != nullptr && *p != '\0' ? p : std::string(kDefaultConfigPath);
  auto text = platform::ReadFile(path, kMaxConfigBytes);
  if (!text) return std::nullopt;

  TracingConfig config;
  std::string problem;
  // Parse errors are caught so that a broken file costs tracing, not the start of the program.
  try {
    auto j = nlohmann::json::parse(*text);
    // A bare null document or a null report_url is not treated as a parse problem; both end in the
    // missing report_url warning below.
    if (j.is_object()) {
      if (auto it = j.find("report_url"); it != j.end() && !it->is_null()) {
        if (it->is_string())
          config.ReportURL = it->get<std::string>();
        else
          problem = "report_url is not a string";
      }
    } else if (!j.is_null()) {
      problem = "the configuration is not a JSON object";
    }
  } catch (const nlohmann::json::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    platform::Logf("warning: error in tracing configuration: {}, tracing disabled", problem);
    return std::nullopt;
  }
  if (config.ReportURL.empty()) {
    platform::Log("warning: tracing configuration contains no report_url, tracing disabled");
    return std::nullopt;
  }
  return config;
}

std::string getServiceName(const EnvLookup& env, std::string_view argv0) {
  if (const char* s = env("TRACING_SERVICE"); s != nullptr && *s != '\0') return s;
  auto slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

Result<Endpoint> newEndpoint(std::string service, std::string_view endpointAddr) {
  auto split = platform::net::SplitHostPort(endpointAddr);
  if (!split) return Fail(split.error());
  const std::string_view host = split->host, port = split->port;
  unsigned value = 0;
  // Five digits at most, so an accepted value cannot overflow; 70000 passes here and fails the
  // range check. A longer port may wrap value, but port_ok already rejects it.
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    port_ok &= c >= '0' && c <= '9';
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!port_ok || value > 65535) return Fail(Error::Format("invalid port {:?}", port));
  // An embedded NUL would make c_str() end early and look up a different name.
  if (host.empty() || host.find('\0') != std::string_view::npos)
    return Fail(Error::Format("lookup {:?}: no such host", host));

  addrinfo hints{};
  // A fixed socket type keeps getaddrinfo from listing each address once per type; the zeroed
  // family asks for both IPv4 and IPv6.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host_name(host);
  if (int rc = getaddrinfo(host_name.c_str(), nullptr, &hints, &found); rc != 0)
    return Fail(Error::Format("lookup {}: {}", host_name, gai_strerror(rc)));
  Endpoint e{std::move(service), "", "", static_cast<uint16_t>(value)};
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && e.ipv4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      e.ipv4 = text;
    } else if (a->ai_family == AF_INET6 && e.ipv6.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      e.ipv6 = text;
    }
  }
  freeaddrinfo(found);
  if (e.ipv4.empty() && e.ipv6.empty()) return Fail(Error::Format("lookup {}: no address", host_name));
  return e;
}

std::optional<SpanContext> ParseB3(const http::Header& header) {
  // When present, the single header decides alone: if it is malformed, the X-B3 headers are not
  // tried.
  if (header.Has("b3")) {
    // traceid-spanid[-sampled[-parentspanid]]; a lone sampling flag
    // carries no context.
    std::string value = header.Get("b3");
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    // Stops at a fifth part, which is enough to reject the value without splitting a long header
    // further. The parts are views into value, which must stay alive.
    while (parts.size() < 5) {
      auto dash = rest.find('-');
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
    return MakeContext(parts[0], parts[1], parts.size() == 4 ? parts[3] : "", parts.size() >= 3 ? parts[2] : "", true);
  }
  if (!header.Has("X-B3-TraceId") || !header.Has("X-B3-SpanId")) return std::nullopt;
  std::string parent = header.Get("X-B3-ParentSpanId");
  // MakeContext reads an empty parent as absent, so a header sent empty has to be refused here.
  if (header.Has("X-B3-ParentSpanId") && parent.empty()) return std::nullopt;
  return MakeContext(header.Get("X-B3-TraceId"), header.Get("X-B3-SpanId"), parent, header.Get("X-B3-Sampled"), false);
}

std::string NewTraceID() {
  std::string id;
  id.reserve(32);
  AppendHex(id, RandomWord());
  AppendHex(id, RandomWord());
  return id;
}

std::string NewSpanID() {
  std::string id;
  id.reserve(16);
  AppendHex(id, RandomWord());
  return id;
}

namespace {

// Appends `s` as a JSON string. A path is any bytes a client sent: control
// characters are escaped and bytes that are not UTF-8 become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t n = 0;
    // Bounds for the second byte, narrower after some lead bytes: e0 and f0 exclude overlong
    // forms, ed excludes surrogates and f4 excludes values above U+10FFFF. Lead bytes outside the
    // three ranges leave n at 0.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf)
      n = 2;
    else if (c >= 0xe0 && c <= 0xef)
      n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4)
      n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    // Checking the length first keeps the loop from reading past the end.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xbf);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Skips just the bad byte, so e2 followed by A gives U+FFFD and then A.
      ++i;
    }
  }
  out.push_back('"');
}

// The name goes out unescaped, so it must be a plain literal; only the value is escaped.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('"');
  out += name;
  out += "\":";
  AppendJSONString(out, value);
}

}  // namespace

// Written by hand: the reporter encodes every span of the process, and a
// generic JSON tree costs several times as much.
std::string ZipkinJSON(const std::vector<Span>& spans, const Endpoint& local) {
  // Encoded once, since it is the same for every span. In the calls below, += yields the string
  // itself, so the comma lands before the field.
  std::string endpoint = "{";
  AppendField(endpoint, "serviceName", local.service_name);
  if (!local.ipv4.empty()) AppendField(endpoint += ',', "ipv4", local.ipv4);
  if (!local.ipv6.empty()) AppendField(endpoint += ',', "ipv6", local.ipv6);
  endpoint += fmt::format(",\"port\":{}}}", local.port);

  std::string out = "[";
  out.reserve(spans.size() * (endpoint.size() + 300));
  for (const Span& s : spans) {
    // Longer than the opening bracket means a span is already there; an empty list gives [].
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    AppendField(out, "traceId", s.trace_id);
    if (!s.parent_id.empty()) AppendField(out += ',', "parentId", s.parent_id);
    AppendField(out += ',', "id", s.id);
    AppendField(out += ',', "kind", s.server ? "SERVER" : "CLIENT");
    AppendField(out += ',', "name", s.name);
    fmt::format_to(std::back_inserter(out), ",\"timestamp\":{},\"duration\":{},\"localEndpoint\":", s.timestamp_us,
                   s.duration_us);
    out += endpoint;
    out += ",\"tags\":{";
    AppendField(out, "http.method", s.method);
    AppendField(out += ',', "http.path", s.path);
    if (s.status != 0) AppendField(out += ',', "http.status_code", std::to_string(s.status));
    // A given error text wins, then status 0, then 5xx. So 503 is tagged as an error, while 404
    // without an error text only gets its status code.
    if (!s.error.empty())
      AppendField(out += ',', "error", s.error);
    else if (s.status == 0)
      AppendField(out += ',', "error", "no response");
    else if (s.status >= 500)
      AppendField(out += ',', "error", std::to_string(s.status));
    out += "}}";
  }
  out.push_back(']');
  return out;
}

// The returned handler keeps a bare pointer to this tracer, which must outlive it.
http::Handler Tracer::Wrap(http::Handler h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    Span span;
    SpanContext self;
    if (auto caller = ParseB3(r.header)) {
      self.trace_id = std::move(caller->trace_id);
      span.parent_id = std::move(caller->span_id);
    } else {
      self.trace_id = NewTraceID();
    }
    self.span_id = NewSpanID();
    // The path only: the query and the form carry tickets and nonces.
    span.path = Truncated(r.path, kMaxRecordedPath);
    span.method = Truncated(r.method, kMaxRecordedMethod);
    span.timestamp_us = Micros(clock_.Now());
    auto start = std::chrono::steady_clock::now();
    // Shared by the context and the callback below, and const, so other threads can read the ids
    // while the span is being completed.
    auto current = std::make_shared<const SpanContext>(std::move(self));
    // Has to precede h, or backend calls made by the handler would not find this span as their
    // parent.
    r.context = platform::Context::WithValue(r.context, kCurrentSpan, current);
    h(w, r);
    w.AfterResponse([this, &w, span = std::move(span), start, current = std::move(current)]() mutable {
      span.duration_us = MicrosSince(start);
      // A status still unset counts as 200; passing 0 on would make ZipkinJSON tag the request as
      // failed.
      span.status = w.Status() != 0 ? w.Status() : 200;
      span.trace_id = current->trace_id;
      span.id = current->span_id;
      span.name = span.path;
      reporter_.Add(std::move(span));
    });
  };
}

void setClientTracer(Tracer* tracer) { g_client_tracer.store(tracer, std::memory_order_release); }

// Owned by one ClientSpan at a time. A null pointer there means not recording, whether tracing was
// off, the span was moved from or it has finished.
struct ClientSpan::State {
  Tracer* tracer;
  Span span;
  std::chrono::steady_clock::time_point start;
};

ClientSpan ClientSpan::Start(const platform::Context& ctx, std::string_view method, std::string_view path) {
  Tracer* tracer = g_client_tracer.load(std::memory_order_acquire);
  if (tracer == nullptr) return ClientSpan(nullptr);
  auto* state = new State{tracer, {}, std::chrono::steady_clock::now()};
  Span& s = state->span;
  s.server = false;
  if (const SpanContext* current = ctx.Value(kCurrentSpan)) {
    s.trace_id = current->trace_id;
    s.parent_id = current->span_id;
  } else {
    s.trace_id = NewTraceID();
  }
  s.id = NewSpanID();
  s.method = Truncated(method, kMaxRecordedMethod);
  // A query is cut off even if a caller passes one, since spans must not hold it.
  s.path = Truncated(path.substr(0, path.find('?')), kMaxRecordedPath);
  s.name = s.path;
  s.timestamp_us = Micros(tracer->clock().Now());
  return ClientSpan(state);
}

// Emptying the source keeps its destructor from reporting the span a second time.
ClientSpan::ClientSpan(ClientSpan&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

ClientSpan::~ClientSpan() { Finish(0); }

std::vector<std::string> ClientSpan::HeaderLines() const {
  if (state_ == nullptr) return {};
  const Span& s = state_->span;
  std::vector<std::string> lines = {"X-B3-TraceId: " + s.trace_id, "X-B3-SpanId: " + s.id};
  if (!s.parent_id.empty()) lines.push_back("X-B3-ParentSpanId: " + s.parent_id);
  lines.push_back("X-B3-Sampled: 1");
  return lines;
}

void ClientSpan::Finish(int status, std::string_view error) {
  if (state_ == nullptr) return;
  // Taking the pointer out first makes later calls, the destructor's included, return at once; the
  // state is freed on leaving.
  std::unique_ptr<State> state(std::exchange(state_, nullptr));
  state->span.status = status;
  state->span.error = Truncated(error, 256);
  state->span.duration_us = MicrosSince(state->start);
  state->tracer->reporter().Add(std::move(state->span));
}

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }

void Init(int argc, char** argv) {
  g_argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  g_config = decideTracing(RealEnv);
  // Stored last, so a thread that sees the switch on also sees the configuration.
  g_enabled.store(g_config.has_value());
}

http::Handler WrapHandler(http::Handler h, std::string_view endpointAddr) {
  if (!Enabled()) return h;
  // Callers arriving during the set-up wait here. Only the endpointAddr of the call that runs it
  // is used, and the switch is read again because the set-up may have turned it off.
  std::call_once(g_setup, initTracing, endpointAddr);
  if (!Enabled()) return h;
  return g_tracer->Wrap(std::move(h));
}

}  // namespace sso::tracing
