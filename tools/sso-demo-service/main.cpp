// sso-demo-service: the demo relying service, over HTTPS.
//
//   sso-demo-service -service localhost:8443/app/ -login-url https://localhost:8440/
//       -domain demo -public-key public.key -cert cert.pem -key key.pem
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "platform/core/file.h"
#include "platform/core/flags.h"
#include "platform/core/log.h"
#include "platform/http/server.h"
#include "serverutil/frame.h"
#include "sso/ticket.h"
#include "tools/sso-demo-service/demo_service.h"

namespace {

using sso::platform::Error;
using sso::platform::Fail;
using sso::platform::Log;
using sso::platform::Logf;
using sso::platform::Result;

// Formats the oldest entry of the calling thread's OpenSSL error queue, cut to fit the 256-byte
// buffer, and then empties the queue, so that a later failure does not report a leftover of this
// one.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The shared_ptr carries SSL_CTX_free as its deleter, so every early return below releases the
// context, and the server's options can share it afterwards.
Result<std::shared_ptr<SSL_CTX>> LoadTLS(const std::string& cert, const std::string& key) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(Error::Format("TLS: {}", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return Fail(Error::Format("{}: {}", cert, OpenSSLError()));
  }
  // The certificate must be loaded by now, because the key is checked against it. A key that is
  // well formed but belongs to another certificate is therefore reported here, under the key
  // file's name.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(Error::Format("{}: {}", key, OpenSSLError()));
  }
  return ctx;
}

// Empty pieces are dropped and spaces are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> SplitGroups(const std::string& list) {
  std::vector<std::string> groups;
  size_t start = 0;
  // With "a,b" (size 3), start goes 0, 2, 4 and the loop ends. After a trailing comma start equals
  // the size; that last round finds an empty piece and adds nothing.
  while (start <= list.size()) {
    // The last piece has no comma after it: find returns npos, which min turns into the end of the
    // list.
    size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) groups.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return groups;
}

// Loads everything that can fail before it starts to serve, so a bad key or certificate ends the
// program with a logged message and status 1.
int Run(const std::string& addr, sso::demoservice::Options options, const std::string& domain,
        const std::string& public_key_file, const std::string& cert, const std::string& key) {
  auto public_key = sso::platform::ReadFile(public_key_file, 4096);
  if (!public_key) {
    Log(public_key.error().message());
    return 1;
  }
  auto validator = sso::NewValidator(*public_key, domain);
  if (!validator) {
    Logf("{}: {}", public_key_file, validator.error().message());
    return 1;
  }
  auto tls = LoadTLS(cert, key);
  if (!tls) {
    Log(tls.error().message());
    return 1;
  }
  // Copied because options is moved into the handler on the next line, and the name is still
  // needed for the log message.
  std::string service = options.service;
  auto handler = sso::demoservice::NewHandler(std::move(options), std::move(*validator));
  if (!handler) {
    Log(handler.error().message());
    return 1;
  }

  sso::serverutil::FrameOptions frame;
  frame.server.tls = *tls;
  frame.server.event_loops = 1;
  frame.server.read_timeout = std::chrono::seconds(10);
  frame.server.idle_timeout = std::chrono::seconds(60);
  // 64 << 10 is 65536 bytes, for the body here and for the headers below.
  frame.server.max_body_bytes = 64 << 10;
  frame.server.max_header_bytes = 64 << 10;
  // Captures service by reference, which holds because this frame stays alive until
  // ServeUntilSignal returns.
  frame.listening = [&service](sso::platform::http::Server& server) {
    Logf("sso-demo-service: serving https://{} on {}", service, server.Addr());
  };
  if (auto served = sso::serverutil::ServeUntilSignal(std::move(*handler), addr, std::move(frame)); !served) {
    Logf("serve {}: {}", addr, served.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything else that might start a thread, since a new thread inherits the signal
  // mask of the one that creates it.
  sso::serverutil::BlockTerminationSignals();
  sso::platform::FlagSet flags("sso-demo-service");
  std::string addr, service, login_url, domain, public_key, groups, cert, key;
  flags.String(&addr, "addr", "127.0.0.1:8443", "`host:port` to listen on");
  flags.String(&service, "service", "localhost:8443/app/", "this service's `name` (host[:port]/path/)");
  flags.String(&login_url, "login-url", "https://localhost:8440/", "the login server's home page `URL`");
  flags.String(&domain, "domain", "", "the login `domain` tickets must name");
  flags.String(&public_key, "public-key", "", "the login server's public key `file` (32 bytes)");
  flags.String(&groups, "groups", "", "comma-separated `groups`: tickets must grant one of them");
  flags.String(&cert, "cert", "", "TLS certificate (chain) `file`, PEM");
  flags.String(&key, "key", "", "TLS private key `file`, PEM");
  flags.Describe(
      "sso-demo-service: the demo relying service, over HTTPS. It sends browsers to the login server,\n"
      "verifies the tickets that come back and shows the user and groups; /sso_logout ends its session.");
  flags.ParseOrExit(argc, argv);
  // An empty string stands for a flag that was not given. Stray arguments end here too, with
  // status 2; failures in Run give 1.
  if (!flags.Args().empty() || domain.empty() || public_key.empty() || cert.empty() || key.empty()) {
    std::cerr << "sso-demo-service: -domain, -public-key, -cert and -key are required\n" << flags.Usage();
    return 2;
  }
  sso::demoservice::Options options;
  options.service = service;
  options.login_url = login_url;
  // Without -groups the option keeps its own default instead of being assigned an empty list.
  if (!groups.empty()) options.groups = SplitGroups(groups);
  return Run(addr, std::move(options), domain, public_key, cert, key);
}
