// Test support: a private CA with a server certificate and a client
// certificate, made with the openssl tool in a temporary directory.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/testing/temp_dir.h"

namespace sso::platform::tls::testing {

struct TestCerts {
  testsupport::TempDir dir;
  std::string ca;           // CA certificate (PEM)
  std::string server_cert;  // valid for the DNS name given and 127.0.0.1
  std::string server_key;
  std::string client_cert;  // CN "sso-server", signed by the CA
  std::string client_key;
  std::string other_ca;  // an unrelated CA

  // Empty paths when the openssl tool failed.
  bool ok() const { return !ca.empty(); }
};

// Server certificate for `dns_name`, client certificate, both signed by one
// CA. Takes a moment (key generation); make it once per test suite.
std::unique_ptr<TestCerts> MakeTestCerts(const std::string& dns_name);

// A server context presenting the server certificate and demanding a
// client certificate signed by the CA.
std::shared_ptr<SSL_CTX> ServerContext(const TestCerts& certs);

}  // namespace sso::platform::tls::testing
