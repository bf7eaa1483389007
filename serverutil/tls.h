// Server TLS with mandatory client certificates, and the access list that
// restricts which certificate names may reach which application paths.
// Everything here is built once before serving; the resulting context and
// handler are safe to use from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "serverutil/options.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace sso::serverutil {

// The cipher suites accepted with TLS 1.2, in the server's order of
// preference. TLS 1.3 keeps the library's own suites.
inline constexpr const char* serverCiphers = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256";

// The server context: the one certificate of `Cert` and `Key`, client
// certificates required and verified against the authorities of `CA`
// (read by the shared LoadCA), TLS 1.2 at least. File errors are returned
// unchanged.
[[nodiscard]] platform::Result<std::shared_ptr<ssl_ctx_st>> TLSConfig(const ServerTLSOptions& config);

// The access-list layer around `handler`. Fails with the expression
// compiler's error on the first pattern that does not compile.
[[nodiscard]] platform::Result<platform::http::Handler> TLSAuthWrapper(const ServerTLSOptions& config,
                                                                       platform::http::Handler handler);

}  // namespace sso::serverutil
