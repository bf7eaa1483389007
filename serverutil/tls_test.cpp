/*
 * Checks the context built by TLSConfig against real key files, and the handler built by
 * TLSAuthWrapper against requests made in memory, so no handshake takes place. The fixture has the
 * openssl command line write a fresh set of files for each test, and failures are provoked by
 * pointing an option at a different file. The access-list tests pass a request from TLSRequest
 * through the wrapped handler with Serve, then compare status and captured log lines. Error
 * messages are compared in full, so rewording one breaks its case.
 */
#include "serverutil/tls.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/testing/temp_dir.h"

namespace sso::serverutil {
namespace {

namespace http = platform::http;

// A CA, a server certificate it signed, and a key of another pair.
class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps are joined with &&, so the status is 0 only if every one succeeded; their output
    // is dropped. The server key is RSA and other.key is EC, which makes them a certain mismatch.
    // encrypted.key holds the same key as server.key, so its case differs in the encryption alone.
    std::string script =
        "cd " + dir_.path() +
        " && (openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -subj /CN=ca -days 1"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 1"
        " -out server.pem && openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -out other.key && openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key)"
        " >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

  ServerTLSOptions Config() const {
    return {dir_.Path("server.pem"), dir_.Path("server.key"), dir_.Path("ca.pem"), std::nullopt};
  }

  testsupport::TempDir dir_;
};

TEST_F(TLSConfigTest, ServerContext) {
  auto ctx = TLSConfig(Config());
  ASSERT_TRUE(ctx) << ctx.error().message();
  SSL_CTX* c = ctx->get();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The TLS 1.2 suites, in the server's order; the TLS 1.3 ones may come
  // before them.
  std::vector<std::string> tls12;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(c);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    std::string name = SSL_CIPHER_get_name(cipher);
    // OpenSSL names the TLS 1.3 suites TLS_..., such as TLS_AES_128_GCM_SHA256, and serverCiphers
    // does not govern them; dropping them leaves what the cipher list set.
    if (!name.starts_with("TLS_")) tls12.push_back(name);
  }
  EXPECT_EQ(tls12, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"}));
  // The CA's name goes out in the certificate request.
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(c);
  ASSERT_EQ(sk_X509_NAME_num(names), 1);
}

// Each case spoils one input and keeps the others valid, so the expected message points to one
// step: reading, parsing, matching the pair or loading the CA.
TEST_F(TLSConfigTest, BadFilesFailInOrder) {
  // Without a BEGIN marker HasPEMBlock is false and the message is "failed to find any PEM data";
  // broken.pem has the marker but no certificate in it, which selects "failed to parse".
  std::string junk = dir_.WriteFile("junk.pem", "not pem at all\n");
  std::string broken = dir_.WriteFile("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::string missing = dir_.Path("missing.pem");
  struct Case {
    const char* name;
    ServerTLSOptions config;
    std::string error;
  } cases[] = {
      {"missing cert",
       {missing, dir_.Path("server.key"), dir_.Path("ca.pem"), std::nullopt},
       "open " + missing + ": No such file or directory"},
      {"cert without PEM",
       {junk, dir_.Path("server.key"), dir_.Path("ca.pem"), std::nullopt},
       "tls: failed to find any PEM data in certificate input"},
      {"broken cert",
       {broken, dir_.Path("server.key"), dir_.Path("ca.pem"), std::nullopt},
       "tls: failed to parse certificate"},
      {"missing key",
       {dir_.Path("server.pem"), missing, dir_.Path("ca.pem"), std::nullopt},
       "open " + missing + ": No such file or directory"},
      {"key without PEM",
       {dir_.Path("server.pem"), junk, dir_.Path("ca.pem"), std::nullopt},
       "tls: failed to find any PEM data in key input"},
      // Refused at once, never waiting for a passphrase.
      {"encrypted key",
       {dir_.Path("server.pem"), dir_.Path("encrypted.key"), dir_.Path("ca.pem"), std::nullopt},
       "tls: failed to parse private key"},
      {"key of another pair",
       {dir_.Path("server.pem"), dir_.Path("other.key"), dir_.Path("ca.pem"), std::nullopt},
       "tls: private key does not match public key"},
      {"no ca",
       {dir_.Path("server.pem"), dir_.Path("server.key"), "", std::nullopt},
       "open : No such file or directory"},
      {"ca without certificates",
       {dir_.Path("server.pem"), dir_.Path("server.key"), junk, std::nullopt},
       "no certificates could be parsed in " + junk},
      {"ca that is a key",
       {dir_.Path("server.pem"), dir_.Path("server.key"), dir_.Path("server.key"), std::nullopt},
       "no certificates could be parsed in " + dir_.Path("server.key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = TLSConfig(c.config);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(), c.error);
  }
}

// A damaged or foreign block in the CA file is skipped; the authorities
// after it are still trusted.
TEST_F(TLSConfigTest, CAFileKeepsAuthoritiesAfterADamagedBlock) {
  std::string ca = dir_.WriteFile("mixed.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Appending gives the order damaged block, private key, CA certificate, so the loader has to get
  // past two blocks before it reaches one it can use.
  ASSERT_EQ(
      std::system(("cat '" + dir_.Path("server.key") + "' '" + dir_.Path("ca.pem") + "' >> '" + ca + "'").c_str()), 0);
  ServerTLSOptions config = Config();
  config.CA = ca;
  auto ctx = TLSConfig(config);
  ASSERT_TRUE(ctx) << ctx.error().message();
  // One name and one stored object show that neither skipped block left an entry in the store.
  ASSERT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx->get())), 1);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->get()))), 1);
}

http::Request TLSRequest(std::string_view path, std::optional<std::vector<std::string>> names) {
  http::Request r = http::NewRequest("GET", path);
  r.remote_addr = "192.0.2.9:4242";
  // Three inputs stay distinct: nullopt leaves the request without TLS state, an empty vector
  // means TLS with no names, and a vector holding "" means a certificate whose name is empty.
  if (names) r.tls = http::TLSState{*names};
  return r;
}

struct Outcome {
  int code;
  std::vector<std::string> log;
};

Outcome Serve(const http::Handler& h, http::Request r) {
  Outcome out;
  platform::ScopedLogCapture capture([&](std::string_view line) { out.log.emplace_back(line); });
  http::ResponseRecorder w;
  h(w, r);
  out.code = w.Code();
  if (w.Code() == 403) {
    EXPECT_EQ(w.Body(), "Forbidden\n");
  }
  return out;
}

http::Handler OK() {
  return [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };
}

TEST(TLSAuthWrapperTest, AccessList) {
  ServerTLSOptions config;
  // With ^ and $ added the second path becomes ^/admin|/ops$, where each anchor binds just one
  // branch. The match is still full because RE2::FullMatch must consume the whole text: a partial
  // search would find /ops at the end of /x/ops, but that leaves /x over, so the answer is 403.
  // With PartialMatch both alternation cases would be let through.
  config.ACL = TLSAccessList{{{"/api/.*", "client1"}, {"/admin|/ops", "ops-.*"}}};
  auto h = TLSAuthWrapper(config, OK());
  ASSERT_TRUE(h) << h.error().message();
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* path;
    Names names;
    int code;
  } cases[] = {
      {"client1 below /api/", "/api/users", Names{{"client1"}}, 200},
      {"the name must match in full", "/api/users", Names{{"client10"}}, 403},
      {"nor a prefix of it", "/api/users", Names{{"xclient1"}}, 403},
      {"the path must match in full", "/v2/api/users", Names{{"client1"}}, 403},
      {"/api itself is not below /api/", "/api", Names{{"client1"}}, 403},
      {"an intermediate's name counts", "/api/x", Names{{"leaf", "client1"}}, 200},
      {"second entry", "/ops", Names{{"ops-1"}}, 200},
      // An alternation stays inside the anchors.
      {"alternation anchored on the left", "/x/ops", Names{{"ops-1"}}, 403},
      {"alternation anchored on the right", "/admin/x", Names{{"ops-1"}}, 403},
      {"entries do not mix", "/ops", Names{{"client1"}}, 403},
      {"certificate without a name", "/api/x", Names{{""}}, 403},
      {"no TLS state", "/api/x", std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Serve(*h, TLSRequest(c.path, c.names));
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.log.size(), c.code == 403 ? 1u : 0u);
  }
}

TEST(TLSAuthWrapperTest, RefusalLogLine) {
  ServerTLSOptions config;
  config.ACL = TLSAccessList{{{"/api/.*", "client1"}}};
  auto h = TLSAuthWrapper(config, OK());
  ASSERT_TRUE(h);
  // The path matches no entry, so the names cannot help; the log line shows the first name,
  // client10, and leaves out inter.
  Outcome with_cert = Serve(*h, TLSRequest("/secret", std::vector<std::string>{"client10", "inter"}));
  EXPECT_EQ(with_cert.log,
            std::vector<std::string>{"unauthorized access to /secret from  TLS client 'client10' at192.0.2.9:4242"});
  Outcome without = Serve(*h, TLSRequest("/secret", std::nullopt));
  EXPECT_EQ(without.log, std::vector<std::string>{"unauthorized access to /secret from 192.0.2.9:4242"});
  Outcome no_names = Serve(*h, TLSRequest("/secret", std::vector<std::string>{}));
  EXPECT_EQ(no_names.log, std::vector<std::string>{"unauthorized access to /secret from 192.0.2.9:4242"});
}

// An absent list leaves present false and an empty one leaves allow empty. TlsAuthConfig::match
// returns true for either before it looks at r.tls, which is why the request without TLS state
// passes too.
TEST(TLSAuthWrapperTest, WithoutEntriesEveryoneIsLetThrough) {
  ServerTLSOptions absent;
  ServerTLSOptions empty;
  empty.ACL = TLSAccessList{};
  for (const auto& config : {absent, empty}) {
    auto h = TLSAuthWrapper(config, OK());
    ASSERT_TRUE(h);
    EXPECT_EQ(Serve(*h, TLSRequest("/anything", std::vector<std::string>{"whoever"})).code, 200);
    EXPECT_EQ(Serve(*h, TLSRequest("/anything", std::nullopt)).code, 200);
  }
}

// Rules compile in list order, the path before the name, and the first failure is returned. In the
// first case /ok compiles, /api/[ fails, and the rule after it is not tried. The $ in two of the
// messages is the anchor added by CompileAnchored, since RE2 quotes from the anchored pattern.
TEST(TLSAuthWrapperTest, FirstBadPatternStopsStartUp) {
  struct Case {
    const char* name;
    std::vector<TLSAccessRule> allow;
    std::string error;
  } cases[] = {
      {"path", {{"/ok", "ok"}, {"/api/[", "client1"}, {"(", "("}}, "missing ]: [$"},
      {"name after its path", {{"/api/.*", "client(1"}}, "missing ): ^client(1$"},
      {"backreference", {{"(a)\\1", "x"}}, "invalid escape sequence: \\1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerTLSOptions config;
    config.ACL = TLSAccessList{c.allow};
    auto h = TLSAuthWrapper(config, OK());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sso::serverutil
