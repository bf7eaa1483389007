// The built server with http_server.tls: mutual TLS on every connection,
// the access list over certificate names, the TLS 1.2 suites it agrees on,
// and set-up errors that stop start-up before anything listens.
#include <openssl/ssl.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/net.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::RawConn;

// Certificates made once for the suite with the openssl tool:
//   ca.pem        "Test Root", the authority the server trusts;
//   server*.pem   the server (RSA and ECDSA keys), issued by the root;
//   client1, client10       clients issued by the root;
//   someone-chain.pem       a client issued by the intermediate "gateway",
//                           sent with the intermediate;
//   stranger.pem  a client named client1 issued by another root;
//   admin.pem     a self-signed certificate named admin, which nobody
//                 vouches for; client1-admin.pem sends it after client1.
class Certificates {
 public:
  Certificates() {
    dir_.WriteFile("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
    dir_.WriteFile("client.ext", "extendedKeyUsage=clientAuth\n");
    dir_.WriteFile("server.ext", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    int serial = 1;
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& issuer, const std::string& ext,
                     const std::string& key = "") {
      return "openssl req" + (key.empty() ? ec : key) + "-keyout " + name + ".key -out " + name +
             ".csr -subj '/CN=" + cn + "' && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " +
             issuer + ".key -set_serial " + std::to_string(serial++) + " -days 1 -extfile " + ext + " -out " + name +
             ".pem && ";
    };
    std::string script =
        "cd " + dir_.path() + " && (" + "openssl req -x509" + ec +
        "-keyout ca.key -out ca.pem -subj '/CN=Test Root' -days 1 && " + "openssl req -x509" + ec +
        "-keyout other.key -out other.pem -subj '/CN=Other Root' -days 1 && " + "openssl req -x509" + ec +
        "-keyout admin.key -out admin.pem -subj '/CN=admin' -days 1 && " +
        issue("server", "localhost", "ca", "server.ext", " -newkey rsa:2048 -nodes ") +
        issue("server-ec", "localhost", "ca", "server.ext") + issue("client1", "client1", "ca", "client.ext") +
        issue("client10", "client10", "ca", "client.ext") + issue("gateway", "gateway", "ca", "ca.ext") +
        issue("someone", "someone", "gateway", "client.ext") + issue("stranger", "client1", "other", "client.ext") +
        "cat someone.pem gateway.pem > someone-chain.pem && "
        "cat client1.pem admin.pem > client1-admin.pem) >/dev/null 2>&1";
    ok_ = std::system(script.c_str()) == 0;
  }

  // The constructor reports failure only through this flag, so it has to be checked before any of
  // the files are used; SetUp() does that.
  bool ok() const { return ok_; }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

  // A client context presenting `name`.pem (or no certificate for ""),
  // or the chain in `pem`; `version` pins the protocol version.
  std::shared_ptr<SSL_CTX> Client(const std::string& name, const std::string& pem = "", int version = 0) const {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (version != 0) {
      SSL_CTX_set_min_proto_version(ctx.get(), version);
      SSL_CTX_set_max_proto_version(ctx.get(), version);
    }
    if (!name.empty()) {
      std::string chain = dir_.Path(pem.empty() ? name + ".pem" : pem);
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), chain.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), dir_.Path(name + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    return ctx;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Built on the first call and shared by every test, since making the keys is slow. The object is
// never deleted, so references and paths taken from it stay valid until the process ends.
const Certificates& Certs() {
  static const Certificates* certs = new Certificates();
  return *certs;
}

std::optional<testsupport::RawResponse> Fetch(const std::string& addr, SSL_CTX* ctx, std::string_view path,
                                              std::string_view extra_headers = "") {
  RawConn c(addr, ctx);
  if (!c.connected()) return std::nullopt;
  if (!c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: login.example.com\r\n" + std::string(extra_headers) +
              "\r\n")) {
    return std::nullopt;
  }
  return c.Read();
}

// A request on a connection that offers `resume` (when given); the
// response, whether the session was resumed, and a copy of the session
// to resume next (a copy: freeing a connection without a close_notify
// marks its own session unusable).
struct ResumedFetch {
  std::optional<testsupport::RawResponse> response;
  bool resumed = false;
  std::shared_ptr<SSL_SESSION> session;
};

ResumedFetch FetchResuming(const std::string& addr, SSL_CTX* ctx, std::string_view path, SSL_SESSION* resume) {
  ResumedFetch out;
  RawConn c(addr, ctx, resume);
  if (!c.connected()) return out;
  out.resumed = SSL_session_reused(c.ssl()) == 1;
  if (c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: login.example.com\r\n\r\n")) {
    out.response = c.Read();
  }
  // Reading the response has taken in the tickets of TLS 1.3, too.
  out.session.reset(SSL_SESSION_dup(SSL_get0_session(c.ssl())), SSL_SESSION_free);
  return out;
}

class TLSServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because the configurations and clients below only name these files and would
    // otherwise fail with less telling errors.
    ASSERT_TRUE(Certs().ok()) << "openssl could not make the certificates";
    ASSERT_GE(sodium_init(), 0);
    WriteSigningKeys(dir_);
    auto port = PickFreePort();
    ASSERT_TRUE(port) << port.error().message();
    addr_ = "127.0.0.1:" + std::to_string(*port);
  }

  // `http_server` is pasted under the last key of the YAML, so its lines must be indented by at
  // least two spaces.
  std::string Config(const std::string& http_server) {
    return "secret_key_file: " + dir_.Path("secret.key") + "\npublic_key_file: " + dir_.Path("public.key") +
           "\ndomain: example.com\nallowed_services: ['^app\\.example\\.com/$']\n"
           "auth_service: sso\nsession_secrets: [x]\nhttp_server:\n" +
           http_server;
  }

  // Ends inside the tls mapping. Text added after it with four spaces, such as "    acl:", still
  // belongs to tls, while two spaces, such as "  trusted_forwarders:", go back to http_server.
  // `server` picks the key pair only; the client authority is ca.pem in either case.
  std::string TLSRecord(const std::string& server = "server") {
    return "  tls:\n    cert: " + Certs().Path(server + ".pem") + "\n    key: " + Certs().Path(server + ".key") +
           "\n    ca: " + Certs().Path("ca.pem") + "\n";
  }

  // Starts the server and waits until "/health" answers client1.
  void Start(const std::string& http_server) {
    dir_.WriteFile("server.yml", Config(http_server));
    ProcessOptions options;
    options.args = {"-addr", addr_, "-config", dir_.Path("server.yml"), "-auth-socket", dir_.Path("auth.sock")};
    auto p = Process::Start(SSO_SERVER_PATH, options);
    ASSERT_TRUE(p) << p.error().message();
    server_ = std::move(*p);
    auto client = Certs().Client("client1");
    ASSERT_TRUE(server_->WaitUntil([&] {
      auto r = Fetch(addr_, client.get(), "/health");
      return r && r->status == 200;
    })) << "server did not become healthy: "
        << server_->Stderr();
  }

  // `openssl s_client` offering only TLS 1.2 and `ciphers`: the suite
  // agreed on, or "" when the handshake failed.
  std::string AgreedTLS12Suite(const std::string& ciphers) {
    std::string out = dir_.Path("s_client.out");
    std::string cmd = "timeout 30 openssl s_client -connect " + addr_ + " -tls1_2 -cipher '" + ciphers + "' -cert " +
                      Certs().Path("client1.pem") + " -key " + Certs().Path("client1.key") + " </dev/null >" + out +
                      " 2>&1";
    int rc = std::system(cmd.c_str());
    std::FILE* f = std::fopen(out.c_str(), "r");
    std::string text;
    if (f) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    size_t at = text.find("Cipher is ");
    if (rc != 0 || at == std::string::npos) return "";
    std::string suite = text.substr(at + 10, text.find('\n', at) - at - 10);
    return suite == "(NONE)" ? "" : suite;
  }

  TempDir dir_;
  std::string addr_;
  std::unique_ptr<Process> server_;
};

TEST_F(TLSServing, AccessListOverCertificateNames) {
  Start(TLSRecord() +
        "    acl:\n      allow:\n"
        "        - {path: '/api/.*', cn: client1}\n"
        "        - {path: '/gw/.*', cn: gateway}\n"
        "  trusted_forwarders: ['127.0.0.1']\n");
  auto client1 = Certs().Client("client1");
  auto client10 = Certs().Client("client10");
  auto someone = Certs().Client("someone", "someone-chain.pem");
  struct Case {
    const char* name;
    SSL_CTX* client;
    const char* path;
    int status;  // the application answers 404 to what passes
  } cases[] = {
      {"client1 below /api/", client1.get(), "/api/users", 404},
      {"client1 elsewhere", client1.get(), "/login", 403},
      {"client10 is not client1", client10.get(), "/api/users", 403},
      {"the intermediate's name lets its client through", someone.get(), "/gw/x", 404},
      {"but only on its entry's paths", someone.get(), "/api/x", 403},
      {"health outside the list", client10.get(), "/health", 200},
      {"metrics outside the list", client10.get(), "/metrics", 200},
      {"debug outside the list", client10.get(), "/debug/vars", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch(addr_, c.client, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "Forbidden\n");
    }
  }
  EXPECT_TRUE(server_->WaitForStderr("unauthorized access to /api/users from  TLS client 'client10' at127.0.0.1:"));

  // Behind the trusted proxy the refusal names the forwarded client.
  auto r = Fetch(addr_, client10.get(), "/api/forwarded", "X-Forwarded-For: 198.51.100.7, 203.0.113.9\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(
      server_->WaitForStderr("unauthorized access to /api/forwarded from  TLS client 'client10' at203.0.113.9\n"));
}

// The names come from the chain that verification built: a certificate
// the client merely appends is not one of its names.
TEST_F(TLSServing, AppendedCertificatesAreNotNames) {
  Start(TLSRecord() + "    acl:\n      allow:\n        - {path: '/admin/.*', cn: admin}\n");
  auto client1 = Certs().Client("client1");
  auto with_admin = Certs().Client("client1", "client1-admin.pem");
  for (SSL_CTX* ctx : {client1.get(), with_admin.get()}) {
    auto r = Fetch(addr_, ctx, "/admin/secret");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  EXPECT_TRUE(server_->WaitForStderr("unauthorized access to /admin/secret from  TLS client 'client1' at"));
}

// A resumed session is let through on the same entries as its first
// connection, whose intermediate's name the entry matches.
TEST_F(TLSServing, ResumedSessionsKeepTheirNames) {
  Start(TLSRecord() + "    acl:\n      allow:\n        - {path: '/gw/.*', cn: gateway}\n");
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto someone = Certs().Client("someone", "someone-chain.pem", version);
    ResumedFetch first = FetchResuming(addr_, someone.get(), "/gw/x", nullptr);
    ASSERT_TRUE(first.response);
    EXPECT_EQ(first.response->status, 404);
    EXPECT_FALSE(first.resumed);
    ResumedFetch again = FetchResuming(addr_, someone.get(), "/gw/x", first.session.get());
    ASSERT_TRUE(again.response);
    EXPECT_TRUE(again.resumed);
    EXPECT_EQ(again.response->status, 404);
  }
}

// Clients without a certificate, or with one the trusted root did not
// issue, never reach a handler: nothing is answered or counted.
TEST_F(TLSServing, HandshakeRequiresAVerifiedClientCertificate) {
  Start(TLSRecord());
  auto none = Certs().Client("");
  // Carries the name client1 but comes from the other root, so it shows that the name alone does
  // not let a client in.
  auto stranger = Certs().Client("stranger");
  for (SSL_CTX* ctx : {none.get(), stranger.get()}) {
    EXPECT_FALSE(Fetch(addr_, ctx, "/api/x"));
  }
  // Plain HTTP on the TLS port is not served either.
  EXPECT_FALSE(Fetch(addr_, nullptr, "/api/x"));

  auto client1 = Certs().Client("client1");
  // Read before the request for /anything, so only the refused attempts and the health polls have
  // gone before. The "{" in the search aims at a sample with labels, not at the metric's HELP and
  // TYPE lines.
  auto metrics = Fetch(addr_, client1.get(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, Not(HasSubstr("http_requests_total{")));
  // Without an access list every verified client reaches every path.
  auto app = Fetch(addr_, client1.get(), "/anything");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 404);
}

// With TLS 1.2 the server agrees on the two ECDHE AES-128-GCM suites only
// (the one matching its key type), whatever else the client offers.
TEST_F(TLSServing, TLS12AgreesOnlyOnTheTwoSuites) {
  struct Server {
    const char* cert;
    const char* suite;
  } servers[] = {{"server", "ECDHE-RSA-AES128-GCM-SHA256"}, {"server-ec", "ECDHE-ECDSA-AES128-GCM-SHA256"}};
  const std::vector<std::string> refused = {
      "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
      "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305",
      "ECDHE-RSA-AES128-SHA256",     "ECDHE-ECDSA-AES128-SHA",
      "AES128-GCM-SHA256",           "AES256-SHA",
      "DHE-RSA-AES128-GCM-SHA256",
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.cert);
    Start(TLSRecord(s.cert));
    EXPECT_EQ(AgreedTLS12Suite(s.suite), s.suite);
    // Offered last, after everything else, it is still the one chosen.
    EXPECT_EQ(AgreedTLS12Suite("ALL:" + std::string(s.suite)), s.suite);
    for (const auto& cipher : refused) {
      SCOPED_TRACE(cipher);
      EXPECT_EQ(AgreedTLS12Suite(cipher), "");
    }
    server_->Stop();
    server_.reset();
  }
}

TEST_F(TLSServing, SetUpErrorsStopStartUpBeforeListening) {
  const std::string missing = dir_.Path("missing.pem");
  struct Case {
    const char* name;
    std::string http_server;
    std::string error;
  } cases[] = {
      {"missing certificate",
       "  tls:\n    cert: " + missing + "\n    key: " + Certs().Path("server.key") +
           "\n    ca: " + Certs().Path("ca.pem") + "\n",
       "open " + missing + ": No such file or directory"},
      {"key of another certificate",
       "  tls:\n    cert: " + Certs().Path("server.pem") + "\n    key: " + Certs().Path("client1.key") +
           "\n    ca: " + Certs().Path("ca.pem") + "\n",
       "tls: private key does not match public key"},
      {"CA without certificates",
       "  tls:\n    cert: " + Certs().Path("server.pem") + "\n    key: " + Certs().Path("server.key") +
           "\n    ca: " + Certs().Path("server.key") + "\n",
       "no certificates could be parsed in " + Certs().Path("server.key")},
      {"pattern that does not compile", TLSRecord() + "    acl:\n      allow: [{path: '/api/[', cn: x}]\n",
       "missing ]: [$"},
      {"unparsable forwarder", "  trusted_forwarders: ['10.0.0.0/8', 'proxy.example.com']\n",
       "could not parse 'proxy.example.com'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("server.yml", Config(c.http_server));
    ProcessOptions options;
    options.args = {"-addr", addr_, "-config", dir_.Path("server.yml"), "-auth-socket", dir_.Path("auth.sock")};
    auto p = Process::Start(SSO_SERVER_PATH, options);
    ASSERT_TRUE(p) << p.error().message();
    auto status = (*p)->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Exited(1)) << status->String();
    EXPECT_THAT((*p)->StderrLines(), ::testing::Contains(c.error));
  }
}

}  // namespace
}  // namespace sso::integration
