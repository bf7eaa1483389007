// PEM certificate material for TLS clients and servers: CA pools and
// certificate/key pairs, loaded once at start-up and then shared read-only
// by every connection (OpenSSL reference-counts the objects, so handing
// them to many SSL_CTXs is safe from any thread).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace sso::platform::tls {

using CertPool = std::shared_ptr<X509_STORE>;

// Certificate files are small; anything larger is not one.
inline constexpr size_t kMaxPEMFileSize = 1 << 20;

// A new pool holding every PEM certificate in the file at `path`. A read
// error is returned unchanged; a file without a certificate fails with
// "no certificates could be parsed in PATH".
[[nodiscard]] Result<CertPool> LoadCA(std::string_view path);

// A certificate (leaf first, then any chain certificates of the file) and
// its private key.
struct KeyPair {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// Reads a certificate and its private key from PEM files. Fails with the
// read error, "tls: failed to find any PEM data in certificate input",
// "tls: failed to find any PEM data in key input" or "tls: private key
// does not match public key". Key bytes never reach an error text.
[[nodiscard]] Result<KeyPair> LoadX509KeyPair(std::string_view cert_path, std::string_view key_path);

// Makes `ctx` present `pair` and trust only `roots` (when given) for the
// peer's certificate, through a store of its own holding the pool's
// certificates. False when OpenSSL refuses one of them.
bool Apply(SSL_CTX* ctx, const KeyPair& pair, const CertPool& roots);

}  // namespace sso::platform::tls
