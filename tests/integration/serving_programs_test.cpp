// Every long-running program of the project serves with the one serving
// frame: it reports readiness to the service manager, answers "/health" and
// "/metrics" beside its own pages, and on SIGTERM logs "exiting" and ends
// with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/net.h"
#include "platform/tls/testcerts.h"
#include "tests/integration/browser.h"
#include "tests/integration/process.h"

namespace sso::integration {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A datagram socket standing in for the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Creates and binds the socket at once, because it must exist before the program under test
  // starts. Failures are not reported here but kept in `bound_`, which the test has to check.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    // Closes the descriptor but leaves the socket's file in place, so a later socket needs a path
    // of its own.
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The first message, or "" when none came.
  std::string Receive() {
    // Waits at most the default timeout. A timeout, a receive error and an empty message all give
    // "".
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDefaultTimeout).count())) != 1) return "";
    // One recv takes one whole datagram; anything beyond 256 bytes would be cut off.
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// "host:port" from the line holding `marker`, which the address follows.
std::string AddressAfter(const std::string& log, const std::string& marker) {
  size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = log.find_first_of(" /\n", at);
  return log.substr(at, end - at);
}

// How the test reaches a program: not at all, in plain HTTP, over TLS, or over TLS with a client
// certificate.
enum class Transport { kNone, kPlain, kTLS, kTLSClientCert };

class ServingPrograms : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the suite. The static pointer takes ownership, so
  // TearDownTestSuite has to delete them.
  static void SetUpTestSuite() { certs_ = platform::tls::testing::MakeTestCerts("localhost").release(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // One GET over `transport`; nullopt when the connection failed.
  std::optional<testsupport::RawResponse> Get(Transport transport, const std::string& addr, const std::string& path) {
    // Stays null for plain transport, which hands the connection no TLS context.
    std::shared_ptr<SSL_CTX> ctx;
    if (transport == Transport::kTLS || transport == Transport::kTLSClientCert) {
      ctx.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
      // The client certificate and its key are loaded for the one transport that presents them. A
      // load failure is recorded as a test failure, so it is not mistaken for a refused
      // connection.
      if (transport == Transport::kTLSClientCert &&
          (SSL_CTX_use_certificate_file(ctx.get(), certs_->client_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
           SSL_CTX_use_PrivateKey_file(ctx.get(), certs_->client_key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        ADD_FAILURE() << "cannot load the client certificate";
        return std::nullopt;
      }
    }
    // Declared after `ctx`, so the connection is destroyed before the context it uses.
    testsupport::RawConn conn(addr, ctx.get());
    if (!conn.connected()) return std::nullopt;
    // Asks the server to close after the reply, so each GET has a connection of its own.
    if (!conn.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")) return std::nullopt;
    return conn.Read();
  }

  static platform::tls::testing::TestCerts* certs_;
  testsupport::TempDir dir_;
};

platform::tls::testing::TestCerts* ServingPrograms::certs_ = nullptr;

TEST_F(ServingPrograms, ReadyHealthMetricsAndDrainOnSigterm) {
  ASSERT_TRUE(certs_ && certs_->ok());
  WriteSigningKeys(dir_);
  ASSERT_TRUE(WriteTestUsers(dir_, SSO_DEMO_AUTH_PATH));
  dir_.WriteFile("keys.yml", "keys: []\n");
  dir_.WriteFile("gate.yml", "listen: 127.0.0.1:0\nlogin_url: https://login.example.com/\npublic_key_file: " +
                                 dir_.Path("public.key") + "\ndomain: example.com\nstate_dir: " + dir_.Path("gate") +
                                 "\nsites:\n  - service: app.example.com/\n");
  // One program to run, with the way to reach its pages. For Transport::kNone the marker and path
  // stay empty and the requests are skipped.
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    Transport transport;
    std::string marker;    // the address follows it in the log
    std::string own_path;  // a path of the program's own, not the frame's
  };
  // The listening programs are given port 0, so their real address is known only from the log line
  // that the marker finds.
  const std::vector<Case> cases = {
      {"gate", SSO_GATE_PATH, {"-config", dir_.Path("gate.yml")}, Transport::kPlain, "sites on ", "/app/"},
      {"demo service",
       SSO_DEMO_SERVICE_PATH,
       {"-addr", "127.0.0.1:0", "-domain", "example.com", "-public-key", dir_.Path("public.key"), "-cert",
        certs_->server_cert, "-key", certs_->server_key},
       Transport::kTLS,
       "app/ on ",
       "/app/"},
      {"demo key store",
       SSO_DEMO_KEYSTORE_PATH,
       {"-addr", "127.0.0.1:0", "-cert", certs_->server_cert, "-key", certs_->server_key, "-ca", certs_->ca},
       Transport::kTLSClientCert,
       "serving on ",
       "/api/open"},
      {"demo auth with its page",
       SSO_DEMO_AUTH_PATH,
       {"-socket", dir_.Path("auth-page.sock"), "-users", dir_.Path("users.yml"), "-origin", "https://localhost:8440",
        "-keys", dir_.Path("keys.yml"), "-register-addr", "127.0.0.1:0"},
       Transport::kPlain,
       "page on http://",
       "/demo-keys/"},
      {"demo auth, socket only",
       SSO_DEMO_AUTH_PATH,
       {"-socket", dir_.Path("auth.sock"), "-users", dir_.Path("users.yml")},
       Transport::kNone,
       "",
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each program its own socket path; binding a path that already
    // exists would fail. The socket is bound before the program starts, so the message cannot be
    // missed.
    NotifySocket notify(dir_.Path("notify" + std::to_string(n++) + ".sock"));
    ASSERT_TRUE(notify.bound());
    ProcessOptions options;
    options.args = c.args;
    options.env = {{"NOTIFY_SOCKET", notify.path()}};
    auto p = Process::Start(c.program, options);
    ASSERT_TRUE(p) << p.error().message();
    // Holds the test back until the program says it is ready; the requests and the signal come
    // after that.
    ASSERT_EQ(notify.Receive(), "READY=1") << (*p)->Stderr();

    if (c.transport != Transport::kNone) {
      // The address is logged once the socket listens, which readiness
      // waits for.
      ASSERT_TRUE((*p)->WaitForStderr(c.marker)) << (*p)->Stderr();
      const std::string addr = AddressAfter((*p)->Stderr(), c.marker);
      ASSERT_FALSE(addr.empty()) << (*p)->Stderr();
      auto health = Get(c.transport, addr, "/health");
      ASSERT_TRUE(health) << (*p)->Stderr();
      EXPECT_EQ(health->status, 200);
      EXPECT_EQ(health->body, "OK");
      // Must come after the health request and before the metrics request: the count of 1 expected
      // below then also shows that "/health" was not counted, even when both answers have status
      // 200.
      auto own = Get(c.transport, addr, c.own_path);
      ASSERT_TRUE(own);
      auto metrics = Get(c.transport, addr, "/metrics");
      ASSERT_TRUE(metrics);
      EXPECT_EQ(metrics->status, 200);
      // The program's own page went through the request counter.
      EXPECT_THAT(metrics->body, HasSubstr("http_requests_total{code=\"" + std::to_string(own->status) +
                                           "\",handler=\"all\",method=\"get\"} 1\n"));
      EXPECT_THAT(metrics->body, HasSubstr("process_resident_memory_bytes "));
    }

    ASSERT_TRUE((*p)->Signal(SIGTERM));
    // Also waits for the rest of the log, so the "exiting" line is captured by the time it is
    // looked for.
    auto status = (*p)->Wait();
    ASSERT_TRUE(status) << "did not exit";
    EXPECT_TRUE(status->Exited(0)) << status->String() << (*p)->Stderr();
    EXPECT_THAT((*p)->StderrLines(), Contains("exiting"));
  }
}

}  // namespace
}  // namespace sso::integration
