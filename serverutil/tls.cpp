#include "serverutil/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>
#include <vector>

#include <re2/re2.h>

#include "platform/core/file.h"
#include "platform/core/log.h"
#include "platform/tls/peer_names.h"
#include "platform/tls/tls.h"

namespace sso::serverutil {

namespace http = platform::http;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

// Certificate, key and CA files are small; a wrong path to something
// large must not be read whole.
constexpr size_t kMaxPEMFile = 1 << 20;

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

BIOPtr MemoryBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Key files are never encrypted here: without this callback OpenSSL would
// ask for a passphrase on the terminal and start-up would hang.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool HasPEMBlock(const std::string& data) { return data.find("-----BEGIN") != std::string::npos; }

// Every certificate of a PEM text, in order; stops at the first block that
// is not one.
std::vector<std::shared_ptr<X509>> ReadCertificates(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  BIOPtr bio = MemoryBIO(pem);
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    out.emplace_back(cert, X509_free);
  }
  // The end of the input shows up as an error in the queue.
  ERR_clear_error();
  return out;
}

// Loads the server's certificate (with any chain the file carries after
// it) and its private key into `ctx`.
Result<void> UseKeyPair(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = platform::ReadFile(cert_path, kMaxPEMFile);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = platform::ReadFile(key_path, kMaxPEMFile);
  if (!key_pem) return Fail(key_pem.error());

  std::vector<std::shared_ptr<X509>> certs = ReadCertificates(*cert_pem);
  if (certs.empty()) {
    return Fail(Error::New(HasPEMBlock(*cert_pem) ? "tls: failed to parse certificate"
                                                  : "tls: failed to find any PEM data in certificate input"));
  }
  BIOPtr key_bio = MemoryBIO(*key_pem);
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  ERR_clear_error();
  if (key == nullptr) {
    return Fail(Error::New(HasPEMBlock(*key_pem) ? "tls: failed to parse private key"
                                                 : "tls: failed to find any PEM data in key input"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);

  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      ERR_clear_error();
      return Fail(Error::New("tls: failed to use certificate chain"));
    }
  }
  return Ok();
}

// The subject names of the store's certificates, sent in the certificate
// request so that clients can pick a matching certificate.
STACK_OF(X509_NAME) * AuthorityNames(X509_STORE* store) {
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names == nullptr) return nullptr;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert));
    if (name == nullptr || sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
  }
  return names;
}

Result<std::shared_ptr<const re2::RE2>> CompileAnchored(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto rx = std::make_shared<const re2::RE2>("^" + pattern + "$", options);
  if (!rx->ok()) return Fail(Error::New(rx->error()));
  return rx;
}

// One access-list entry with its patterns compiled, anchored at both ends.
struct TlsAuthACL {
  TLSAccessRule acl;
  std::shared_ptr<const re2::RE2> pathRx;
  std::shared_ptr<const re2::RE2> cnRx;

  [[nodiscard]] Result<void> compile();
  // The path matches and so does the name of at least one certificate of
  // the client's verified chain (the server took the names from
  // verification, not from what the client sent); never for a request
  // without TLS state.
  bool match(const http::Request& r) const;
};

// The compiled access list; absent or empty lets every request through.
struct TlsAuthConfig {
  bool present = false;
  std::vector<TlsAuthACL> allow;

  bool match(const http::Request& r) const;
};

}  // namespace

Result<std::shared_ptr<ssl_ctx_st>> TLSConfig(const ServerTLSOptions& config) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(Error::New("tls: cannot create a server context"));
  if (auto r = UseKeyPair(ctx.get(), config.Cert, config.Key); !r) return Fail(r.error());

  auto pool = platform::tls::LoadCA(config.CA);
  if (!pool) return Fail(pool.error());
  // The context takes its own reference to the store.
  X509_STORE_up_ref(pool->get());
  SSL_CTX_set_cert_store(ctx.get(), pool->get());
  if (STACK_OF(X509_NAME)* names = AuthorityNames(pool->get())) SSL_CTX_set_client_CA_list(ctx.get(), names);

  // No certificate, or one the pool does not vouch for, ends the handshake
  // before any request is read.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumed sessions keep the verified identity; OpenSSL refuses to resume
  // a verified session without a context id. The access list's names
  // travel in the session ticket, so a resumed connection is judged by the
  // same names as the first.
  static constexpr unsigned char kSessionContext[] = "sso-server";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  if (!platform::tls::KeepPeerNamesOnResumption(ctx.get())) {
    ERR_clear_error();
    return Fail(Error::New("tls: cannot configure session tickets"));
  }

  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), serverCiphers) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: cannot configure protocol versions and cipher suites"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  return ctx;
}

Result<void> TlsAuthACL::compile() {
  auto path = CompileAnchored(acl.Path);
  if (!path) return Fail(path.error());
  auto cn = CompileAnchored(acl.CommonName);
  if (!cn) return Fail(cn.error());
  pathRx = std::move(*path);
  cnRx = std::move(*cn);
  return Ok();
}

bool TlsAuthACL::match(const http::Request& r) const {
  if (!r.tls || !pathRx || !cnRx) return false;
  if (!re2::RE2::FullMatch(r.path, *pathRx)) return false;
  for (const std::string& name : r.tls->peer_common_names) {
    if (re2::RE2::FullMatch(name, *cnRx)) return true;
  }
  return false;
}

bool TlsAuthConfig::match(const http::Request& r) const {
  if (!present || allow.empty()) return true;
  for (const TlsAuthACL& entry : allow) {
    if (entry.match(r)) return true;
  }
  return false;
}

Result<http::Handler> TLSAuthWrapper(const ServerTLSOptions& config, http::Handler handler) {
  auto auth = std::make_shared<TlsAuthConfig>();
  if (config.ACL) {
    auth->present = true;
    for (const TLSAccessRule& acl : config.ACL->Allow) {
      TlsAuthACL entry{acl, nullptr, nullptr};
      if (auto r = entry.compile(); !r) return Fail(r.error());
      auth->allow.push_back(std::move(entry));
    }
  }
  return http::Handler([auth = std::shared_ptr<const TlsAuthConfig>(std::move(auth)), next = std::move(handler)](
                           http::ResponseWriter& w, http::Request& r) {
    if (auth->match(r)) return next(w, r);
    std::string client;
    if (r.tls && !r.tls->peer_common_names.empty()) {
      client = fmt::format(" TLS client '{}' at", r.tls->peer_common_names.front());
    }
    platform::Logf("unauthorized access to {} from {}{}", r.path, client, r.remote_addr);
    http::Error(w, "Forbidden", 403);
  });
}

}  // namespace sso::serverutil
