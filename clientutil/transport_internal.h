// Transports: one per backend target, each a pool of libcurl handles whose
// connections all go to that target's address while requests keep the
// service's host name (Host header, TLS server name and certificate
// check). A handle keeps its connection alive between calls, so a warm
// call costs no handshake. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clientutil/options.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/tls/tls.h"
#include "tracing/tracing.h"

namespace sso::clientutil {

// The client side of TLS: the certificate we present and the only roots
// we trust for the backend's certificate.
struct ClientTLSConfig {
  platform::tls::KeyPair certificate;
  platform::tls::CertPool roots;
};

// Fails with "incomplete client tls specification" before reading any file
// when a path is missing, then with the loaders' errors.
[[nodiscard]] platform::Result<std::shared_ptr<const ClientTLSConfig>> TLSConfig(const ClientTLSOptions& c);

// Dial timeout of a context without a deadline.
inline constexpr std::chrono::seconds kDialTimeout{60};
// A reply (headers or body) larger than this is refused: key store replies
// are a few hundred bytes.
inline constexpr size_t kMaxResponseBody = 1 << 20;
inline constexpr size_t kMaxResponseHeaders = 64 << 10;
// Idle handles (each with its kept-alive connection) kept per target.
inline constexpr size_t kMaxIdleHandles = 16;

extern const platform::Error errResponseTooLarge;  // "backend response too large"

struct HttpResponse {
  long status = 0;
  std::string content_type;  // "" when the reply had none
  std::string body;
};

class Transport {
 public:
  // `traced`: each request records a client span and carries it to the
  // backend in the B3 headers.
  Transport(std::string target, std::shared_ptr<const ClientTLSConfig> tls, bool traced = false);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // POSTs `body` as application/json to `url` over a connection to the
  // target. Bounded by `ctx`: its deadline limits the whole exchange (and
  // the dial), its cancellation aborts the transfer. Errors read
  // "Post \"URL\": why".
  [[nodiscard]] platform::Result<HttpResponse> RoundTrip(const platform::Context& ctx, const std::string& url,
                                                         const std::string& body);

  const std::string& target() const { return target_; }

  struct Handle;

 private:
  [[nodiscard]] platform::Result<HttpResponse> send(const platform::Context& ctx, const std::string& url,
                                                    const std::string& body,
                                                    const std::vector<std::string>& trace_headers);
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);

  const std::string target_;
  const std::shared_ptr<const ClientTLSConfig> tls_;
  const bool traced_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

class TransportCache {
 public:
  explicit TransportCache(std::shared_ptr<const ClientTLSConfig> tls) : tlsConfig_(std::move(tls)) {}

  // The target's transport, made on first use; lives as long as the cache.
  Transport& getTransport(const std::string& target);
  size_t size();

 private:
  std::unique_ptr<Transport> newTransport(const std::string& target) {
    return std::make_unique<Transport>(target, tlsConfig_, tracing::Enabled());
  }

  const std::shared_ptr<const ClientTLSConfig> tlsConfig_;
  std::shared_mutex mx_;
  std::map<std::string, std::unique_ptr<Transport>> transports_;  // guarded by mx_
};

}  // namespace sso::clientutil
