// Server TLS with mandatory client certificates, and the access list that
// restricts which certificate names may reach which application paths.
// Everything here is built once before serving; the resulting context and
// handler are safe to use from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "server/config.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct x509_store_st;  // OpenSSL's X509_STORE

namespace sso::serverutil {

// The cipher suites accepted with TLS 1.2, in the server's order of
// preference. TLS 1.3 keeps the library's own suites.
inline constexpr const char* serverCiphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256";

// The server context: the one certificate of `Cert` and `Key`, client
// certificates required and verified against the authorities of `CA`, TLS
// 1.2 at least. File errors are returned unchanged.
[[nodiscard]] platform::Result<std::shared_ptr<ssl_ctx_st>> TLSConfig(const server::TLSServerConfig& config);

// The access-list layer around `handler`. Fails with the expression
// compiler's error on the first pattern that does not compile.
[[nodiscard]] platform::Result<platform::http::Handler> TLSAuthWrapper(const server::TLSServerConfig& config,
                                                                       platform::http::Handler handler);

// The certificate authorities of a PEM file, for verifying peers. Fails
// with the file's error, or "no certificates could be parsed in PATH".
// Stands in for the shared CA loader until that exists.
[[nodiscard]] platform::Result<std::shared_ptr<x509_store_st>> loadServerCAPool(const std::string& path);

// One access-list entry with its patterns compiled, anchored at both ends.
struct tlsAuthACL {
  server::TLSAuthACL acl;
  std::shared_ptr<const re2::RE2> pathRx;
  std::shared_ptr<const re2::RE2> cnRx;

  [[nodiscard]] platform::Result<void> compile();
  // The path matches and so does the name of at least one certificate the
  // client presented; never for a request without TLS state.
  bool match(const platform::http::Request& r) const;
};

// The compiled access list; absent or empty lets every request through.
struct tlsAuthConfig {
  bool present = false;
  std::vector<tlsAuthACL> allow;

  bool match(const platform::http::Request& r) const;
};

}  // namespace sso::serverutil
