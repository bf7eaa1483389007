// A software P-256 key for the key tests: it signs what a security key
// would, so that tests can build any answer, good or broken.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace sso::demoauth::testing {

class SoftKey {
 public:
  SoftKey() : key_(EVP_EC_gen("P-256")) {}
  ~SoftKey() { EVP_PKEY_free(key_); }
  SoftKey(const SoftKey&) = delete;
  SoftKey& operator=(const SoftKey&) = delete;

  // The uncompressed public point (65 bytes).
  std::string Point() const {
    std::string point(65, '\0');
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              reinterpret_cast<unsigned char*>(point.data()), point.size(), &len),
              1);
    return point;
  }

  // The public key as DER SubjectPublicKeyInfo.
  std::string SPKI() const {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key_, &der);
    EXPECT_GT(len, 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
  }

  // DER ECDSA signature over SHA-256 of `message`.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_), 1);
    size_t len = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, msg, message.size()), 1);
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()), 1);
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace sso::demoauth::testing
