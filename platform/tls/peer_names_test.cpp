/*
 * Runs real TLS handshakes in memory, without sockets, and checks which client certificate names
 * PeerCommonNames reports on full and on resumed connections. The openssl tool makes the
 * certificates once for the suite; Server and Client load them into contexts, and Handshake joins
 * one of each and returns an Outcome. The session in it can go into a later Handshake to resume,
 * which needs the same server context, because the ticket keys belong to it.
 */
#include "platform/tls/peer_names.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace sso::platform::tls {
namespace {

// A root, an intermediate "gateway" under it, clients issued by each, and
// a self-signed certificate named "admin" that nobody vouches for.
class PeerNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // Only the gateway gets these extensions. OpenSSL refuses an intermediate that is not marked
    // as a CA, so without them the chain through the gateway would not verify.
    dir_->WriteFile("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // Returns a shell fragment that makes a key and a request, then signs the request with the
    // issuer's key. It ends in "&& " so that calls can be joined; the closing "true" completes the
    // last. The issuer's files must exist by then, so gateway comes before someone.
    auto issue = [&](const std::string& name, const std::string& issuer, int serial, const std::string& ext) {
      return "openssl req" + key + "-keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name +
             "' && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
             ".key -set_serial " + std::to_string(serial) + " -days 1 " + ext + " -out " + name + ".pem && ";
    };
    const std::string cmd = "cd '" + dir_->path() + "' && (" + "openssl req -x509" + key +
                            "-keyout root.key -out root.pem -subj '/CN=root' -days 1 && " + "openssl req -x509" + key +
                            "-keyout admin.key -out admin.pem -subj '/CN=admin' -days 1 && " +
                            issue("server", "root", 1, "") + issue("client1", "root", 2, "") +
                            issue("gateway", "root", 3, "-extfile ca.ext") + issue("someone", "gateway", 4, "") +
                            "true) >/dev/null 2>&1";
    // A failure is only noted here; SetUp then stops each test before its body runs.
    ok_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override { ASSERT_TRUE(ok_) << "openssl tool failed"; }

  static std::string Path(const std::string& name) { return dir_->Path(name); }

  // The server's context, recording names in its tickets unless `keep` is
  // false.
  static std::shared_ptr<SSL_CTX> Server(bool keep = true) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), Path("server.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), Path("server.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), Path("root.pem").c_str(), nullptr), 1);
    // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag
    // makes that handshake fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static constexpr unsigned char kContext[] = "test";
    // A server that asks for client certificates needs a session id context, or OpenSSL fails the
    // handshake when a client tries to resume. The length leaves out the terminating null, giving
    // 4 bytes.
    SSL_CTX_set_session_id_context(ctx.get(), kContext, sizeof kContext - 1);
    if (keep) {
      EXPECT_TRUE(KeepPeerNamesOnResumption(ctx.get()));
    }
    return ctx;
  }

  // A client presenting `cert` followed by the extra certificates of
  // `extra` (file names), as the client chooses to send them.
  static std::shared_ptr<SSL_CTX> Client(const std::string& cert, const std::vector<std::string>& extra, int version) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Equal bounds pin the client, and so the connection, to one version, as the server accepts
    // both.
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), Path(cert + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), Path(cert + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    for (const std::string& name : extra) {
      BIO* bio = BIO_new_file(Path(name + ".pem").c_str(), "r");
      X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      EXPECT_NE(x, nullptr);
      // On success the context owns x, so it is not freed here. The certificates go out in the
      // order they were added.
      EXPECT_EQ(SSL_CTX_add0_chain_cert(ctx.get(), x), 1);
    }
    return ctx;
  }

  struct Outcome {
    bool handshake = false;
    bool reused = false;
    std::vector<std::string> names;
    std::shared_ptr<SSL_SESSION> session;  // for resuming
  };

  // One handshake in memory, then a byte from the server so that a TLS
  // 1.3 client takes in the tickets that follow the handshake.
  static Outcome Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, SSL_SESSION* resume = nullptr) {
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(server_ctx), SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx), SSL_free);
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
    // Each SSL takes over its half of the pair and frees it with itself; one BIO serves both
    // directions.
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    if (resume) SSL_set_session(client.get(), resume);
    Outcome out;
    bool client_done = false, server_done = false;
    // Each call runs until that side needs bytes the other has not sent yet. In a full TLS 1.2
    // handshake, round 0 carries the client's hello and the server's answer, round 1 the client's
    // certificate and the server's finish, and round 2 completes the client. The limit of 20 ends
    // the loop when a side has failed.
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
      if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
    }
    if (!client_done || !server_done) return out;
    out.handshake = true;
    out.reused = SSL_session_reused(server.get()) == 1;
    out.names = PeerCommonNames(server.get());
    char byte = 'x';
    EXPECT_EQ(SSL_write(server.get(), &byte, 1), 1);
    EXPECT_EQ(SSL_read(client.get(), &byte, 1), 1);
    // Takes a reference of its own, so the session outlives the client. Fetching it before
    // SSL_read would miss the TLS 1.3 tickets.
    out.session.reset(SSL_get1_session(client.get()), SSL_SESSION_free);
    // Freed without a close_notify, a session is marked as not resumable.
    SSL_shutdown(client.get());
    return out;
  }

  static testsupport::TempDir* dir_;
  static bool ok_;
};
testsupport::TempDir* PeerNames::dir_ = nullptr;
bool PeerNames::ok_ = false;

using Names = std::vector<std::string>;

TEST_F(PeerNames, OnlyTheVerifiedChainCounts) {
  struct Case {
    const char* name;
    std::string cert;
    std::vector<std::string> extra;
    Names want;
  } cases[] = {
      {"a client of the root", "client1", {}, {"client1"}},
      {"a client of the intermediate, sent with it", "someone", {"gateway"}, {"someone", "gateway"}},
      {"an unrelated self-signed certificate is ignored", "client1", {"admin"}, {"client1"}},
      {"so is one slipped in before the intermediate", "someone", {"admin", "gateway"}, {"someone", "gateway"}},
      {"the trusted root sent along is not the client's name", "client1", {"root"}, {"client1"}},
  };
  auto server = Server();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? " (TLS 1.2)" : " (TLS 1.3)"));
      auto client = Client(c.cert, c.extra, version);
      Outcome out = Handshake(server.get(), client.get());
      ASSERT_TRUE(out.handshake);
      EXPECT_EQ(out.names, c.want);
    }
  }
}

// A resumed connection is judged by the names of the first, also when it
// resumes from the ticket a resumption issued.
TEST_F(PeerNames, ResumedSessionsKeepTheNames) {
  auto server = Server();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto client = Client("someone", {"gateway"}, version);
    Outcome first = Handshake(server.get(), client.get());
    ASSERT_TRUE(first.handshake);
    EXPECT_FALSE(first.reused);
    EXPECT_EQ(first.names, (Names{"someone", "gateway"}));
    std::shared_ptr<SSL_SESSION> session = first.session;
    // Pass 0 resumes from the full handshake's session, pass 1 from the session pass 0 left
    // behind. In TLS 1.3 that is a newly issued ticket, so the names must have been carried over
    // into it.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Outcome again = Handshake(server.get(), client.get(), session.get());
      ASSERT_TRUE(again.handshake);
      EXPECT_TRUE(again.reused);
      EXPECT_EQ(again.names, first.names);
      session = again.session;
    }
  }
}

// Without the recorded names a resumed session has none rather than a
// guess, so an access list refuses it.
TEST_F(PeerNames, ResumptionWithoutRecordedNamesGivesNone) {
  auto server = Server(/*keep=*/false);
  auto client = Client("someone", {"gateway"}, TLS1_3_VERSION);
  Outcome first = Handshake(server.get(), client.get());
  ASSERT_TRUE(first.handshake);
  Outcome again = Handshake(server.get(), client.get(), first.session.get());
  ASSERT_TRUE(again.handshake);
  // An empty list proves something only if the session really resumed; a full handshake would
  // report someone and gateway.
  ASSERT_TRUE(again.reused);
  EXPECT_TRUE(again.names.empty());
}

}  // namespace
}  // namespace sso::platform::tls
