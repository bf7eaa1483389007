// sso-demo-keystore: a stand-in key store service over HTTPS that demands
// a client certificate signed by the given CA.
//
//   sso-demo-keystore -addr 127.0.0.1:5006 -cert server.pem -key server.key -ca ca.pem
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/http/server.h"
#include "platform/tls/tls.h"
#include "serverutil/frame.h"
#include "tools/sso-demo-keystore/demo_keystore.h"

namespace {

using sso::platform::Log;
using sso::platform::Logf;

// Builds the server side of mutual TLS. Returns null on failure with the reason in `*error`, which
// must not be null; on success `*error` is left untouched.
std::shared_ptr<SSL_CTX> ServerContext(const std::string& cert, const std::string& key, const std::string& ca,
                                       std::string* error) {
  auto pair = sso::platform::tls::LoadX509KeyPair(cert, key);
  if (!pair) {
    *error = pair.error().String();
    return nullptr;
  }
  auto roots = sso::platform::tls::LoadCA(ca);
  if (!roots) {
    *error = roots.error().String();
    return nullptr;
  }
  // The deleter also runs when SSL_CTX_new fails and returns null, which SSL_CTX_free accepts. It
  // frees the context on the early return below as well.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || !sso::platform::tls::Apply(ctx.get(), *pair, *roots)) {
    *error = "cannot set up TLS";
    return nullptr;
  }
  // SSL_VERIFY_PEER alone would let a client connect without sending a certificate; the second
  // flag makes the handshake fail in that case.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  sso::serverutil::BlockTerminationSignals();

  sso::platform::FlagSet flags("sso-demo-keystore");
  std::string addr, cert, key, ca;
  flags.String(&addr, "addr", "127.0.0.1:5006", "tcp `address` to listen on");
  flags.String(&cert, "cert", "", "server certificate `file` (PEM)");
  flags.String(&key, "key", "", "server private key `file` (PEM)");
  flags.String(&ca, "ca", "", "`file` with the CA that signs client certificates (PEM)");
  flags.Describe(
      "sso-demo-keystore: a stand-in key store service over HTTPS (/api/open, /api/get_key,\n"
      "/api/close) that demands a client certificate signed by -ca.");
  flags.ParseOrExit(argc, argv);
  // These three have no usable default. Exit status 2 marks a usage error, 1 a failure to load the
  // files or to serve.
  if (cert.empty() || key.empty() || ca.empty()) {
    Log("sso-demo-keystore: -cert, -key and -ca are required");
    return 2;
  }
  std::string error;
  // Done before anything listens, so an unreadable certificate, key or CA ends the program without
  // opening the port.
  auto tls = ServerContext(cert, key, ca, &error);
  if (!tls) {
    Log(error);
    return 1;
  }

  // The handler given to the server holds a pointer to this object, so it is a local of main that
  // outlives the serving call below. Its keys vanish with the process.
  sso::demokeystore::Keystore keystore;
  sso::serverutil::FrameOptions frame;
  frame.server.tls = tls;
  frame.server.event_loops = 2;
  // 64 KiB (65536 bytes), ample for a small JSON object with a name and a password or ticket.
  frame.server.max_body_bytes = 64 << 10;
  frame.listening = [](sso::platform::http::Server& server) {
    Logf("sso-demo-keystore: serving on {}", server.Addr());
  };
  if (auto served = sso::serverutil::ServeUntilSignal(keystore.Handler(), addr, std::move(frame)); !served) {
    Log(served.error().message());
    return 1;
  }
  return 0;
}
