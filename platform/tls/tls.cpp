#include "platform/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "platform/core/file.h"

namespace sso::platform::tls {
namespace {

// The BIO reads straight from data without copying it, so the string must outlive the BIO.
std::shared_ptr<BIO> MemoryBIO(const std::string& data) {
  return std::shared_ptr<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// Every certificate in `pem`, in file order; other PEM blocks are skipped.
std::vector<std::shared_ptr<X509>> ParseCertificates(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> certs;
  auto bio = MemoryBIO(pem);
  if (!bio) return certs;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // PEM_R_NO_START_LINE at the end of the input; a damaged block is
      // skipped like a foreign one.
      if (BIO_eof(bio.get())) break;
      // The reason is read before the queue is cleared; clearing keeps it from being mistaken for
      // the next block's error.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      continue;
    }
    certs.emplace_back(cert, X509_free);
  }
  // A stale entry could make a later, unrelated TLS call on this thread look failed.
  ERR_clear_error();
  return certs;
}

}  // namespace

Result<CertPool> LoadCA(std::string_view path) {
  auto pem = ReadFile(path, kMaxPEMFileSize);
  if (!pem) return Fail(pem.error());
  auto certs = ParseCertificates(*pem);
  CertPool pool(X509_STORE_new(), X509_STORE_free);
  if (!pool) return Fail(Error::New("tls: out of memory"));
  size_t added = 0;
  for (const auto& cert : certs) {
    // The store takes its own reference, so certs can go away afterwards.
    if (X509_STORE_add_cert(pool.get(), cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // a duplicate certificate is not an error
  if (added == 0) return Fail(Error::Format("no certificates could be parsed in {}", path));
  return pool;
}

// Both files are read before either is parsed, so an unreadable key file is reported even when the
// certificate file holds no certificate.
Result<KeyPair> LoadX509KeyPair(std::string_view cert_path, std::string_view key_path) {
  auto cert_pem = ReadFile(cert_path, kMaxPEMFileSize);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFile(key_path, kMaxPEMFileSize);
  if (!key_pem) return Fail(key_pem.error());

  auto certs = ParseCertificates(*cert_pem);
  if (certs.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
  auto bio = MemoryBIO(*key_pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // The key's bytes may be in OpenSSL's error queue text; drop it.
  ERR_clear_error();
  if (key == nullptr) return Fail(Error::New("tls: failed to find any PEM data in key input"));
  KeyPair pair;
  pair.key.reset(key, EVP_PKEY_free);
  // File order decides: with three certificates the first is the leaf and the other two form the
  // chain.
  pair.leaf = certs.front();
  pair.chain.assign(certs.begin() + 1, certs.end());
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key does not match public key"));
  }
  return pair;
}

bool Apply(SSL_CTX* ctx, const KeyPair& pair, const CertPool& roots) {
  if (SSL_CTX_use_certificate(ctx, pair.leaf.get()) != 1) return false;
  for (const auto& c : pair.chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return false;
  if (roots) {
    // A store of the context's own: a library that configures the context
    // afterwards (libcurl sets flags on its store, and may load files into
    // it) must not reach the pool other connections share.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr && X509_STORE_add_cert(store, cert) != 1) {
        X509_STORE_free(store);
        return false;
      }
    }
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
  }
  return true;
}

}  // namespace sso::platform::tls
