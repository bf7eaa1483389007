/*
 * Makes throwaway certificates by running the openssl tool in a temporary directory, and loads
 * them into a server context that demands a client certificate. MakeTestCerts returns the file
 * paths in a TestCerts that also owns the directory. ServerContext reads those files during the
 * call, so the paths must be filled in by then.
 */
#include "platform/tls/testcerts.h"

#include <openssl/ssl.h>

#include <cstdlib>

namespace sso::platform::tls::testing {

std::unique_ptr<TestCerts> MakeTestCerts(const std::string& dns_name) {
  auto c = std::make_unique<TestCerts>();
  const std::string d = c->dir.path();
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  c->dir.WriteFile("server.ext", "subjectAltName=DNS:" + dns_name + ",IP:127.0.0.1\n");
  // The first CA signs both the server and the client certificate. The second signs neither, so
  // checking either of them against it fails.
  const std::string cmd =
      "cd '" + d + "' && " + "openssl req -x509" + key + "-keyout ca.key -out ca.pem -subj '/CN=Test CA' -days 2 && " +
      "openssl req -x509" + key + "-keyout other.key -out other.pem -subj '/CN=Other CA' -days 2 && " + "openssl req" +
      key + "-keyout server.key -out server.csr -subj '/CN=" + dns_name + "' && " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 " +
      "-extfile server.ext -out server.pem && " + "openssl req" + key +
      "-keyout client.key -out client.csr -subj '/CN=sso-server' && " +
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 -out client.pem" +
      " >/dev/null 2>&1";
  // The paths are still empty here, which is what makes ok() return false.
  if (std::system(cmd.c_str()) != 0) return c;
  c->ca = d + "/ca.pem";
  c->server_cert = d + "/server.pem";
  c->server_key = d + "/server.key";
  c->client_cert = d + "/client.pem";
  c->client_key = d + "/client.key";
  c->other_ca = d + "/other.pem";
  return c;
}

std::shared_ptr<SSL_CTX> ServerContext(const TestCerts& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  // Owned from here on, so the early return below frees the context.
  std::shared_ptr<SSL_CTX> owned(ctx, SSL_CTX_free);
  if (SSL_CTX_use_certificate_file(ctx, certs.server_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, certs.ca.c_str(), nullptr) != 1) {
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return owned;
}

}  // namespace sso::platform::tls::testing
