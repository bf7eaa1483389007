#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "clientutil/transport_internal.h"

namespace sso::clientutil {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

SSO_DEFINE_ERROR(errIncompleteTLS, "incomplete client tls specification");
// Returned bare, without the Post prefix and URL that send puts on its other errors.
SSO_DEFINE_ERROR(errResponseTooLarge, "backend response too large");

Result<std::shared_ptr<const ClientTLSConfig>> TLSConfig(const ClientTLSOptions& c) {
  if (c.Cert.empty() || c.Key.empty() || c.CA.empty()) return Fail(errIncompleteTLS);
  auto pair = platform::tls::LoadX509KeyPair(c.Cert, c.Key);
  if (!pair) return Fail(pair.error());
  auto pool = platform::tls::LoadCA(c.CA);
  if (!pool) return Fail(pool.error());
  auto config = std::make_shared<ClientTLSConfig>();
  config->certificate = std::move(*pair);
  config->roots = std::move(*pool);
  return std::shared_ptr<const ClientTLSConfig>(std::move(config));
}

namespace {

// The function-local static runs the initialisation once; transports constructed concurrently wait
// until it has finished, before any of them creates a handle.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// What one transfer collects; the callbacks see it through their user
// pointers.
struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  size_t header_bytes = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxResponseBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t OnHeader(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += size * n;
  if (t->header_bytes > kMaxResponseHeaders) {
    t->too_large = true;
    return 0;
  }
  return size * n;
}

// Aborts the transfer once the caller's context has ended.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx != nullptr && t->ctx->Done() ? 1 : 0;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const ClientTLSConfig*>(user);
  if (!platform::tls::Apply(static_cast<SSL_CTX*>(ssl_ctx), tls->certificate, tls->roots)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

// An easy handle in a multi handle of its own: the multi owns the
// connection cache, and its poll can also wait on the context.
struct Transport::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* connect_to = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
  }
};

Transport::Transport(std::string target, std::shared_ptr<const ClientTLSConfig> tls, bool traced)
    : target_(std::move(target)), tls_(std::move(tls)), traced_(traced) {
  GlobalInit();
}

Transport::~Transport() = default;

std::unique_ptr<Transport::Handle> Transport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (!h->multi || !h->easy) return nullptr;
  // Any host and port in the URL: the connection goes to the target.
  h->connect_to = curl_slist_append(nullptr, ("::" + target_).c_str());
  h->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  h->headers = curl_slist_append(h->headers, "Expect:");
  CURL* e = h->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, h->connect_to);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
  if (tls_) {
    // Only the configured authorities vouch for the backend: without this
    // libcurl also loads its default bundle (any public CA) into the
    // context's store after our callback has run, or swaps in a cached one.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<ClientTLSConfig*>(tls_.get()));
  }
  return h;
}

void Transport::give(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<HttpResponse> Transport::RoundTrip(const Context& ctx, const std::string& url, const std::string& body) {
  if (!traced_) return send(ctx, url, body, {});
  // The span names the path only, never the host or a query.
  std::string_view path = url;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  auto slash = path.find('/');
  path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  tracing::ClientSpan span = tracing::ClientSpan::Start(ctx, "POST", path.substr(0, path.find_first_of("?#")));
  auto r = send(ctx, url, body, span.HeaderLines());
  if (r) {
    span.Finish(static_cast<int>(r->status));
  } else {
    span.Finish(0, r.error().message());
  }
  return r;
}

Result<HttpResponse> Transport::send(const Context& ctx, const std::string& url, const std::string& body,
                                     const std::vector<std::string>& trace_headers) {
  auto fail = [&](std::string_view why) { return Fail(Error::Format("Post \"{}\": {}", url, why)); };
  if (Error err = ctx.Err()) return fail(err.message());
  long timeout_ms = 0;  // none
  long connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout).count();
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx.clock().Now()).count();
    if (left <= 0) return fail(platform::ErrDeadlineExceeded.message());
    timeout_ms = connect_ms = static_cast<long>(left);
  }

  std::unique_ptr<Handle> h = take();
  if (!h) return fail("out of memory");
  Transfer t;
  t.ctx = &ctx;
  CURL* e = h->easy;
  h->error[0] = '\0';
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Headers of this request alone (the trace context) on top of the
  // handle's own; the handle gets its own list back whatever happens.
  struct RequestHeaders {
    Handle* h;
    curl_slist* list = nullptr;
    void Restore() {
      if (list == nullptr) return;
      curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, h->headers);
      curl_slist_free_all(std::exchange(list, nullptr));
    }
    ~RequestHeaders() { Restore(); }
  } request_headers{h.get()};
  if (!trace_headers.empty()) {
    for (curl_slist* l = h->headers; l != nullptr; l = l->next)
      request_headers.list = curl_slist_append(request_headers.list, l->data);
    for (const std::string& line : trace_headers)
      request_headers.list = curl_slist_append(request_headers.list, line.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, request_headers.list);
  }

  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) return fail("cannot start transfer");
  // The context's descriptor wakes the poll when the caller gives up, so
  // cancellation is not left to curl's once-a-second progress tick.
  curl_waitfd done_fd{};
  done_fd.fd = ctx.DoneFd();
  done_fd.events = CURL_WAIT_POLLIN;
  const unsigned extra = done_fd.fd >= 0 ? 1 : 0;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(h->multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(h->multi, &done_fd, extra, 1000, nullptr);
  }
  curl_multi_remove_handle(h->multi, e);

  if (!finished || result != CURLE_OK) {
    // The handle's connection is in an unknown state: drop both.
    if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) return Fail(errResponseTooLarge);
    if (result == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return fail(ctx.Err().message());
    // With a deadline, curl's timeouts are the time left to it, and curl's
    // clock may fire a moment before the context's: the deadline it is.
    if (result == CURLE_OPERATION_TIMEDOUT && (ctx.Err() || ctx.Deadline())) {
      return fail(ctx.Err() ? ctx.Err().message() : platform::ErrDeadlineExceeded.message());
    }
    return fail(h->error[0] ? std::string_view(h->error) : std::string_view(curl_easy_strerror(result)));
  }
  HttpResponse r;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) r.content_type = type;
  r.body = std::move(t.body);
  request_headers.Restore();  // before another call can take the handle
  give(std::move(h));
  return r;
}

Transport& TransportCache::getTransport(const std::string& target) {
  {
    std::shared_lock lock(mx_);
    if (auto it = transports_.find(target); it != transports_.end()) return *it->second;
  }
  std::unique_lock lock(mx_);
  auto& slot = transports_[target];
  if (!slot) slot = newTransport(target);
  return *slot;
}

size_t TransportCache::size() {
  std::shared_lock lock(mx_);
  return transports_.size();
}

}  // namespace sso::clientutil
