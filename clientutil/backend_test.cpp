/*
 * Checks backend calls over real sockets, with a map in place of name lookup. The fixture starts
 * responders and files their loopback addresses under the service's name; a backend built
 * afterwards finds them there. Tests judge what Call returns and what the responders counted or
 * recorded. RawServer stands in for peers that misbehave below HTTP, and one test runs itself
 * again in a child process with a changed CA bundle. The last tests cover constructor failures,
 * URL joining and the back-off schedule without any server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "clientutil/backend_internal.h"
#include "clientutil/responder_testing.h"
#include "platform/core/log.h"
#include "platform/testing/net.h"
#include "platform/testing/sync.h"
#include "platform/tls/testcerts.h"

namespace sso::clientutil {
namespace {

using platform::Context;
using platform::Error;
using platform::http::Request;
using platform::http::ResponseWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestResponder;

constexpr char kHost[] = "backend.test";
// The port is part of the service's name here, not one that a responder listens on: URLs and Host
// headers carry 8443, while connections go to the loopback targets that MapResolver gives.
constexpr char kHostPort[] = "backend.test:8443";

// Answers lookups from a map that tests fill in directly. The mutex is needed because a backend
// also updates its addresses in the background, away from the test's thread.
class MapResolver final : public Resolver {
 public:
  std::vector<std::string> ResolveIP(std::string_view hostport) override {
    std::lock_guard lock(mu);
    ++calls;
    // A name without an entry gets an empty list, which the backend sees as having no targets
    // rather than as a failed lookup.
    return answers[std::string(hostport)];
  }
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  int calls = 0;
};

// The type must be set before WriteHeader, which sends off the status and the headers.
void Reply(ResponseWriter& w, int status, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  w.WriteHeader(status);
  w.Write(body);
}

// One request as the responder saw it. peer_cn is the first common name of the client's
// certificate, or empty without TLS or without a certificate.
struct SeenRequest {
  std::string method, path, host, type, body, peer_cn;
};

// Backends are locals of the test bodies, so they are gone before the fixture's resolver and
// responders, which they use by reference or over the network.
class BackendCall : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite, since that runs the openssl tool. The
  // suite owns the raw pointer from here until TearDownTestSuite deletes it.
  static void SetUpTestSuite() { certs_ = platform::tls::testing::MakeTestCerts(kHost).release(); }
  static void TearDownTestSuite() { delete certs_; }
  // A fatal failure in SetUp keeps the test body from running, so a missing openssl shows up as
  // this message and not as odd TLS errors.
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << "openssl tool failed"; }

  // A responder whose replies come from `h`; its target is added to the
  // backend's name.
  TestResponder& Responder(platform::http::Handler h, const std::string& name = kHostPort) {
    // Holding responders by pointer keeps the returned reference valid while later calls grow the
    // vector.
    responders_.push_back(
        std::make_unique<TestResponder>(platform::tls::testing::ServerContext(*certs_), std::move(h)));
    EXPECT_TRUE(responders_.back()->ok());
    std::lock_guard lock(resolver_.mu);
    // Adds to the list instead of replacing it, so three calls give the name three targets. A
    // backend resolves its host as it is built, so call this before Backend().
    resolver_.answers[name].push_back(responders_.back()->target());
    return *responders_.back();
  }

  // By default a client that presents its own certificate and trusts only the test CA. The
  // trailing slash of the URL meets the leading slash of the paths, which getURIForRequest joins
  // into one.
  clientutil::BackendOptions Config(bool sharded = false, bool debug = false) {
    return clientutil::BackendOptions{std::string("https://") + kHostPort + "/",
                                      clientutil::ClientTLSOptions{certs_->client_cert, certs_->client_key, certs_->ca},
                                      sharded, debug};
  }

  std::unique_ptr<BalancedBackend> Backend(const clientutil::BackendOptions& config) {
    auto b = BalancedBackend::New(config, resolver_);
    EXPECT_TRUE(b) << b.error().message();
    // On failure the expectation is already recorded and the caller gets null, which it must not
    // dereference.
    return b ? std::move(*b) : nullptr;
  }

  // Records what reached the responder.
  platform::http::Handler Recording(int status, std::string type, std::string body) {
    // Type and body are captured by value, since the handler runs long after this function has
    // returned.
    return [this, status, type, body](ResponseWriter& w, Request& r) {
      {
        // The record is written before the reply goes out, so a test may read seen_ once its Call
        // has returned. The lock covers requests that arrive on several responders at once.
        std::lock_guard lock(seen_mu_);
        seen_.push_back({r.method, r.path, r.host, r.header.Get("Content-Type"), r.body,
                         r.tls && !r.tls->peer_common_names.empty() ? r.tls->peer_common_names[0] : ""});
      }
      Reply(w, status, type, body);
    };
  }

  // Static because the suite's set-up and tear-down are static functions, which run without a
  // fixture object.
  static platform::tls::testing::TestCerts* certs_;
  MapResolver resolver_;
  std::vector<std::unique_ptr<TestResponder>> responders_;
  std::mutex seen_mu_;
  std::vector<SeenRequest> seen_;
};
platform::tls::testing::TestCerts* BackendCall::certs_ = nullptr;

// Calls on a background context would retry a lasting failure without end, so tests that expect
// one use this. The cancel function is handed out through the pointer, for the caller to run once
// the call is over.
Context Within(std::chrono::seconds s, std::function<void()>* cancel) {
  auto [ctx, c] = Context::WithTimeout(Context::Background(), s);
  *cancel = c;
  return ctx;
}

// The body can be compared byte for byte because ordered_json keeps username before ttl and dump()
// without an indent adds no spaces. The recorded host is the service's name although the
// connection went to a loopback target, and the peer name shows that the client certificate was
// presented.
TEST_F(BackendCall, SendsCompactJSONToTheServiceName) {
  Responder(Recording(200, "application/json", R"({"answer":42,"unknown":[1]})"));
  auto b = Backend(Config());
  nlohmann::ordered_json req = {{"username", "alice"}, {"ttl", 3600}};
  nlohmann::json resp;
  ASSERT_TRUE(b->Call(Context::Background(), "", "/api/open", req, &resp));
  EXPECT_EQ(resp["answer"], 42);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].path, "/api/open");
  EXPECT_EQ(seen_[0].host, kHostPort);
  EXPECT_EQ(seen_[0].type, "application/json");
  EXPECT_EQ(seen_[0].body, R"({"username":"alice","ttl":3600})");
  EXPECT_EQ(seen_[0].peer_cn, "sso-server");
}

TEST_F(BackendCall, RetriesOnTheNextTargetAndMarksFailures) {
  // One counter serves all three responders, so whichever two are tried first answer 503 and the
  // third answers 200. The test thus does not depend on the order in which targets are tried.
  std::atomic<int> n{0};
  auto handler = [&](ResponseWriter& w, Request&) {
    if (n.fetch_add(1) < 2) return Reply(w, 503, "text/plain", "busy");
    Reply(w, 200, "application/json", R"({"ok":true})");
  };
  std::vector<TestResponder*> rs;
  for (int i = 0; i < 3; ++i) rs.push_back(&Responder(handler));
  auto b = Backend(Config());
  nlohmann::json resp;
  ASSERT_TRUE(b->Call(Context::Background(), "", "/api/get_key", {{"username", "a"}}, &resp));
  EXPECT_EQ(resp["ok"], true);
  // One attempt per target; the two that answered 503 are now last.
  for (auto* r : rs) {
    EXPECT_EQ(r->requests(), 1);
  }
  // Taken between the two calls: order[0] should be the one target that answered 200, as the
  // failures have moved the others back.
  auto order = b->tracker().getTargets();
  ASSERT_EQ(order.size(), 3u);
  nlohmann::json again;
  ASSERT_TRUE(b->Call(Context::Background(), "", "/api/get_key", {{"username", "a"}}, &again));
  // A count of 2 is one request from the first call and one from the second. Had the second call
  // gone to a target marked as failed, the healthy one would still stand at 1.
  int on_healthy = 0;
  for (auto* r : rs) {
    if (r->target() == order[0]) on_healthy = r->requests();
  }
  EXPECT_EQ(on_healthy, 2) << "the healthy target is tried first";
}

TEST_F(BackendCall, FinalStatusIsARemoteErrorAfterOneAttempt) {
  // The first responder refuses with 404 and the second would succeed, so a retry by mistake would
  // turn the call into a success and show up in both request counts.
  auto& r = Responder(Recording(404, "text/plain; charset=utf-8", "no such user\n"));
  Responder(Recording(200, "application/json", "{}"));
  auto b = Backend(Config());
  // Make the 404 target the first one tried.
  b->tracker().setStatus(responders_[1]->target(), false);
  auto res = b->Call(Context::Background(), "", "/api/get_key", {{"username", "a"}}, nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "404 - no such user\n");
  // The message alone could come from any error with the same text; the payload gives callers the
  // status and the body as separate values.
  const RemoteError* remote = res.error().As<RemoteError>();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->StatusCode(), 404);
  EXPECT_EQ(remote->Body(), "no such user\n");
  EXPECT_EQ(r.requests(), 1);
  EXPECT_EQ(responders_[1]->requests(), 0);
}

// A charset parameter is enough to fail the exact comparison, even around a valid JSON body. Both
// calls of a case must fail alike, with and without a place for the decoded value, as the type is
// checked before the response pointer.
TEST_F(BackendCall, SuccessNeedsExactlyTheJSONType) {
  struct Case {
    std::string type, body;
    Error error;
  } cases[] = {
      {"application/json; charset=utf-8", "{}", ErrNotJSON},
      {"text/html", "<html>", ErrNotJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Clears the target of the case before, or the new backend could call a responder with the
    // wrong type.
    resolver_.answers.clear();
    auto& r = Responder(Recording(200, c.type, c.body));
    auto b = Backend(Config());
    nlohmann::json resp;
    auto res = b->Call(Context::Background(), "", "/x", {}, &resp);
    EXPECT_EQ(platform::ErrorOf(res), c.error);
    auto res_without_value = b->Call(Context::Background(), "", "/x", {}, nullptr);
    EXPECT_EQ(platform::ErrorOf(res_without_value), c.error);
    // Two calls were made, so a count of 2 means one attempt for each.
    EXPECT_EQ(r.requests(), 2) << "not retried";
  }
}

TEST_F(BackendCall, UndecodableBodyIsTheDecodersError) {
  // The reply has the right status and type but stops after the colon, so the attempt counts as a
  // success and the failure comes from decoding. Only part of the message is compared, because the
  // rest is the JSON library's wording.
  Responder(Recording(200, "application/json", "{\"a\":"));
  auto b = Backend(Config());
  nlohmann::json resp;
  auto res = b->Call(Context::Background(), "", "/x", {}, &resp);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("parse error"));
}

// No responder is started, so the resolver returns an empty list and each attempt fails in
// seq.Next(). Call stops as soon as the next wait would pass the deadline and returns that
// failure, which is why the error is errNoTargets and not the context's.
TEST_F(BackendCall, NoTargetsUntilTheDeadline) {
  auto b = Backend(Config());
  std::function<void()> cancel;
  Context ctx = Within(std::chrono::seconds(1), &cancel);
  auto res = b->Call(ctx, "", "/api/open", {}, nullptr);
  EXPECT_EQ(platform::ErrorOf(res), errNoTargets);
  cancel();
}

TEST_F(BackendCall, ShardedWithoutShardFailsWithoutTraffic) {
  auto b = Backend(Config(/*sharded=*/true));
  // Read after the backend was built, since building it does a lookup of its own. An unchanged
  // count then shows that the bad calls failed before a ShardedGenerator was made.
  const int lookups = resolver_.calls;
  auto res = b->Call(Context::Background(), "", "/api/open", {}, nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "call without shard to sharded service https://backend.test:8443/");
  EXPECT_EQ(resolver_.calls, lookups);
  // The slash is what makes this shard invalid; dots are allowed, so the part before it would
  // pass. The message quotes the shard because it is formatted with {:?}.
  auto odd = b->Call(Context::Background(), "evil.example/x", "/api/open", {}, nullptr);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "invalid shard \"evil.example/x\" for sharded service https://backend.test:8443/");
  EXPECT_EQ(resolver_.calls, lookups);
}

TEST_F(BackendCall, ShardPrefixesTheHostName) {
  // Filed under the sharded name, where only a lookup for s2 finds it; the plain service name has
  // no targets in this test.
  Responder(Recording(200, "application/json", "{}"), std::string("s2.") + kHostPort);
  auto b = Backend(Config(/*sharded=*/true));
  // The certificate is for backend.test only: the name check must fail for
  // s2.backend.test, which shows the shard went into the TLS name too.
  std::function<void()> cancel;
  auto res = b->Call(Within(std::chrono::seconds(1), &cancel), "s2", "/api/open", {}, nullptr);
  cancel();
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("Post \"https://s2.backend.test:8443/api/open\": "));
  // The handshake fails on the name, so no HTTP request ever reaches the handler even though
  // connections were made.
  EXPECT_EQ(responders_[0]->requests(), 0);
}

// TLS failures are not final, so each case runs until its one-second context ends and reports the
// last transport error. That error starts with the method and URL, whatever the TLS library says
// after it.
TEST_F(BackendCall, TransportFailuresAreRetriedUntilTheContextEnds) {
  struct Case {
    std::string name;
    std::function<void(clientutil::BackendOptions&)> change;
  } cases[] = {
      {"server certificate from another CA", [](clientutil::BackendOptions& c) { c.TLS->CA = certs_->other_ca; }},
      {"no client certificate", [](clientutil::BackendOptions& c) { c.TLS.reset(); }},
  };
  auto& r = Responder(Recording(200, "application/json", "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientutil::BackendOptions config = Config();
    c.change(config);
    auto b = Backend(config);
    std::function<void()> cancel;
    auto res = b->Call(Within(std::chrono::seconds(1), &cancel), "", "/api/open", {}, nullptr);
    cancel();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), StartsWith("Post \"https://backend.test:8443/api/open\": "));
  }
  // Checked once after both cases, as they share the responder: neither client got as far as
  // sending a request.
  EXPECT_EQ(r.requests(), 0);
}

// libcurl's own default bundle: the file it loads unless told otherwise.
std::string DefaultCABundle() {
  CURL* e = curl_easy_init();
  char* path = nullptr;
  std::string out;
  // The path is copied out before the handle is cleaned up. If libcurl reports no bundle, the
  // result stays empty and the caller skips its test.
  if (e && curl_easy_getinfo(e, CURLINFO_CAINFO, &path) == CURLE_OK && path) out = path;
  if (e) curl_easy_cleanup(e);
  return out;
}

// Whether a plain libcurl request with default trust completes a TLS
// handshake with `target`, presenting the client certificate it asks for.
bool DefaultTrustReaches(const std::string& target, const platform::tls::testing::TestCerts& certs) {
  CURL* e = curl_easy_init();
  if (!e) return false;
  // An entry has the form HOST:PORT:TO-HOST:TO-PORT, and empty first parts match any host and
  // port. The URL keeps backend.test, so the certificate is still checked against that name while
  // the connection goes to the target.
  curl_slist* connect_to = curl_slist_append(nullptr, ("::" + target).c_str());
  curl_easy_setopt(e, CURLOPT_URL, (std::string("https://") + kHostPort + "/").c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(e, CURLOPT_SSLCERT, certs.client_cert.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, certs.client_key.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full size tells libcurl that the data was taken; the
  // body itself is dropped.
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(e);
  // libcurl does not copy the list, so it may be freed only after the transfer.
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(e);
  return rc == CURLE_OK;
}

// The probe of OnlyTheConfiguredCAIsTrusted, in a fresh process inside the
// private mount namespace (a forked copy of a threaded test process could
// inherit locks held by threads it no longer has). Its exit status: 0 the
// call was refused, 1 it went through, 2 default trust did not reach the
// backend (the namespace's bundle did not take effect).
int ProbeConfiguredTrust(const std::string& target) {
  // An unset variable becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  platform::tls::testing::TestCerts certs;
  certs.client_cert = env("SSO_PROBE_CLIENT_CERT");
  certs.client_key = env("SSO_PROBE_CLIENT_KEY");
  // This comes first because the refusal tested below proves something only if the system's bundle
  // would have accepted this backend.
  if (!DefaultTrustReaches(target, certs)) return 2;
  MapResolver names;
  names.answers[kHostPort].push_back(target);
  clientutil::BackendOptions config{
      std::string("https://") + kHostPort + "/",
      clientutil::ClientTLSOptions{certs.client_cert, certs.client_key, env("SSO_PROBE_CA")}, false, false};
  // A backend that cannot be built also gives 2, so that a set-up failure is not mistaken for a
  // refused call.
  auto b = BalancedBackend::New(config, names);
  if (!b) return 2;
  std::function<void()> cancel;
  auto res = (*b)->Call(Within(std::chrono::seconds(1), &cancel), "", "/api/open", {}, nullptr);
  cancel();
  return res ? 1 : 0;
}

// With a CA configured, the authorities of the system's bundle are not
// trusted: in a private mount namespace whose default bundle holds the
// backend's real issuer, a client configured with another CA must fail.
TEST_F(BackendCall, OnlyTheConfiguredCAIsTrusted) {
  // The child started further down runs this same test again, and the variable sends it to the
  // probe. _exit passes the probe's result on directly, before gtest could turn it into its own
  // exit status.
  if (const char* target = std::getenv("SSO_PROBE_TARGET")) ::_exit(ProbeConfiguredTrust(target));

  const std::string bundle = DefaultCABundle();
  if (bundle.empty() || ::access(bundle.c_str(), F_OK) != 0) GTEST_SKIP() << "libcurl has no default CA bundle file";
  auto& r = Responder(Recording(200, "application/json", "{}"));
  char self[4096];
  // readlink writes no terminating zero, hence the byte held back from the buffer size and the
  // zero stored at n.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // Everything the child needs is made before the fork: after it, only
  // system calls until exec.
  std::vector<std::string> args = {self, "--gtest_filter=BackendCall.OnlyTheConfiguredCAIsTrusted"};
  // The inherited environment is added behind the probe's variables, so the child keeps settings
  // such as library paths.
  std::vector<std::string> envs = {"SSO_PROBE_TARGET=" + r.target(), "SSO_PROBE_CA=" + certs_->other_ca,
                                   "SSO_PROBE_CLIENT_CERT=" + certs_->client_cert,
                                   "SSO_PROBE_CLIENT_KEY=" + certs_->client_key};
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // These arrays point into the strings of args and envs, so neither vector may change from here
  // on. execve needs a null pointer at the end of both.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : envs) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string ca = certs_->ca;

  // Differs from the probe's 0, 1 and 2, so the parent can tell a system that forbids the mounts,
  // which is a skip, from a failed check.
  constexpr int kNoNamespace = 3;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first form needs privileges. Without them a new user namespace is made as well, which
    // gives the child the right to mount inside it, where the system allows that.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    // Must come before the bind mount: with shared propagation the changed bundle would also
    // appear outside the child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    // Lays the test CA over the bundle's path, so libcurl's default trust accepts the responder's
    // certificate inside this namespace only.
    if (::mount(ca.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kNoNamespace);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  // A probe that ends with 2 fails both checks, and this message then names the real cause; a
  // result of 1 fails only the next one.
  EXPECT_NE(WEXITSTATUS(status), 2) << "the namespace's default bundle did not take effect";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a CA of the default bundle was trusted";
}

TEST_F(BackendCall, CancellationEndsAHangingCall) {
  // Shared with the handler: the call may end, and the test with it, while
  // the handler is still on its way from the arrival to the gate.
  auto release = std::make_shared<testsupport::Gate>();
  auto arrived = std::make_shared<testsupport::Arrivals>();
  Responder([release, arrived](ResponseWriter& w, Request&) {
    arrived->Arrive();
    release->Wait();
    Reply(w, 200, "application/json", "{}");
  });
  auto b = Backend(Config());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Waits until the request has reached the handler, so the cancel hits an exchange that is under
  // way and not one still connecting.
  std::thread canceller([arrived, cancel = cancel] {
    if (arrived->WaitFor(1)) cancel();
  });
  auto res = b->Call(ctx, "", "/api/open", {}, nullptr);
  // Opened whatever the call returned, because the handler would otherwise wait for ever. The join
  // comes before the first ASSERT, which may leave the function, and a std::thread destroyed while
  // joinable ends the process.
  release->Open();
  canceller.join();
  ASSERT_FALSE(res);
  // This was the first attempt, so there is no earlier failure for Call to prefer and the
  // transport's own error comes through.
  EXPECT_EQ(res.error().message(), "Post \"https://backend.test:8443/api/open\": context canceled");
}

TEST_F(BackendCall, OversizedReplyIsRefusedAndNotRetried) {
  // One byte over the limit, with the right status and type, so size is the only ground for
  // refusal. A single request then shows that do_ marked the error as final.
  auto& r = Responder(Recording(200, "application/json", std::string(kMaxResponseBody + 1, ' ')));
  auto b = Backend(Config());
  auto res = b->Call(Context::Background(), "", "/x", {}, nullptr);
  EXPECT_EQ(platform::ErrorOf(res), errResponseTooLarge);
  EXPECT_EQ(r.requests(), 1);
}

// A plain TCP server on loopback whose every connection gets `serve`
// (then closed): backends that misbehave below HTTP. The destructor shuts
// every open connection down, which ends any handler still at work.
class RawServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. If a step
  // fails, the constructor returns without an acceptor thread and the port stays 0.
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // An interrupted accept, or a client that left before it was accepted, does not end the
          // server. Other errors do, among them the one that follows the destructor's shutdown of
          // the listening socket.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // shut down
        }
        // Adds the socket and its thread in one step, so connections_ and open_ agree for other
        // threads. The new handler can take the lock only after this block, when c is already
        // listed.
        std::lock_guard lock(mu_);
        open_.push_back(c);
        ++connections_;
        handlers_.emplace_back([this, c] {
          serve_(c);
          // Removing and closing happen under one lock. Otherwise the kernel could reuse the
          // number in between, and the destructor would shut down some other socket.
          std::lock_guard lock(mu_);
          std::erase(open_, c);
          ::close(c);
        });
      }
    });
  }
  // The order matters: the acceptor is stopped and joined first, so handlers_ and open_ gain no
  // more entries. Then the open sockets are shut down to wake blocked handlers, and the listening
  // socket is closed last.
  ~RawServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without the lock, since a handler needs it to remove its socket before it can finish.
    for (auto& t : handlers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
  int connections_ = 0;
};

// Reads the request head (the body is small and follows at once).
void ReadRequest(int fd) { testsupport::ReadUntil(fd, "\r\n\r\n"); }

// Sends `data` again and again, waiting `pause` between sends, until the
// client goes.
void SendForever(int fd, const std::string& data, int pause_ms = 0) {
  // Ends when a send fails, which is how a flooding server learns that the client has left.
  while (testsupport::SendAll(fd, data)) {
    if (pause_ms > 0) {
      // With a pause between sends, the poll doubles as the sleep. If the socket becomes readable,
      // a peek that returns 0 or an error means the client closed; real data is left in place for
      // a later read.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, pause_ms) > 0) {
        char b;
        if (::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      }
    }
  }
}

// Backends that are down, reset, hang, dribble, flood or speak something
// else. Every call ends within its context (the deadline here) with an
// error; floods are cut at the reply limits, so memory stays bounded.
TEST_F(BackendCall, FailingBackendsEndWithinTheContext) {
  // The prefix that transport errors carry. It names the service and not the target, because
  // requests are made to the service's URL.
  const std::string url = "Post \"http://backend.test:8443/api/open\": ";
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  struct Case {
    std::string name;
    std::function<void(int)> serve;  // empty: nothing listens
    std::function<void(const Error&)> check;
    // A reply too large ends the call at once, not retried; its deadline is
    // far enough away that a slow machine cannot reach it first. The other
    // failures are retried until the caller's deadline.
    bool fails_at_once = false;
  };
  // The caller's end of the call, for a server that ends it itself (set
  // before the call starts, so before any connection is served).
  std::mutex end_mu;
  std::function<void()> end_call;  // GUARDED_BY(end_mu)
  // Calls through the shared variable under the lock, because the server's handler threads run it
  // while the test's thread sets it for each case.
  auto EndCall = [&] {
    std::lock_guard lock(end_mu);
    end_call();
  };
  const std::vector<Case> cases = {
      {"down", nullptr, [&](const Error& e) { EXPECT_THAT(e.message(), StartsWith(url)); }},
      {"resets at once",
       [](int fd) {
         // Lingering for zero seconds makes the close that follows serve_ send a reset instead of
         // an orderly end.
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       [&](const Error& e) { EXPECT_THAT(e.message(), StartsWith(url)); }},
      {"closes after the request", [](int fd) { ReadRequest(fd); },
       [&](const Error& e) { EXPECT_THAT(e.message(), StartsWith(url)); }},
      {"never answers",
       [](int fd) {
         ReadRequest(fd);
         testsupport::WaitForEOF(fd);
       },
       [&](const Error& e) { EXPECT_EQ(e.message(), url + "context deadline exceeded"); }},
      {"dribbles its reply",
       [](int fd) {
         ReadRequest(fd);
         // Promises 100000 bytes and sends one every 20 ms, which would take over half an hour.
         // The stream never stalls, so only the deadline can end the attempt.
         if (testsupport::SendAll(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 100000\r\n\r\n")) {
           SendForever(fd, " ", 20);
         }
       },
       [&](const Error& e) { EXPECT_EQ(e.message(), url + "context deadline exceeded"); }},
      {"endless headers",
       [](int fd) {
         ReadRequest(fd);
         // Each line is 1009 bytes and the blank line that ends the headers never comes, so the
         // limit has to apply before there is a body.
         if (testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\n"))
           SendForever(fd, "X-Pad: " + std::string(1000, 'a') + "\r\n");
       },
       [](const Error& e) { EXPECT_EQ(e, errResponseTooLarge); }, true},
      {"endless body",
       [](int fd) {
         ReadRequest(fd);
         // Gives no length and lets the body run until the connection closes, so the client must
         // count what it receives and cannot refuse a declared size.
         if (testsupport::SendAll(fd,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")) {
           SendForever(fd, std::string(16 << 10, ' '));
         }
       },
       [](const Error& e) { EXPECT_EQ(e, errResponseTooLarge); }, true},
      // The page comes back at once; the retry is cut short by the caller,
      // and the call reports the page, not the caller's end.
      {"HTML error page from a proxy, retried until the caller gives up",
       [&, served = std::make_shared<std::atomic<int>>(0)](int fd) {
         ReadRequest(fd);
         // Only the first connection gets the 502 page. The retry either arrives on it and is read
         // below, or opens a second connection that skips this block; both ways the call is ended
         // while the retry waits for its reply.
         if (served->fetch_add(1) == 0) {
           testsupport::SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: " +
                                        std::to_string(html.size()) + "\r\n\r\n" + html);
           ReadRequest(fd);  // the retry, unless it comes on a new connection
         }
         EndCall();
         testsupport::WaitForEOF(fd);
       },
       [&](const Error& e) {
         // The cancelled retry fails with a transport error, which Call replaces with the failure
         // saved from the attempt before, so the payload must be the 502.
         const RemoteError* remote = e.As<RemoteError>();
         ASSERT_NE(remote, nullptr) << e.message();
         EXPECT_EQ(remote->StatusCode(), 502);
         EXPECT_EQ(remote->Body(), html);
       }},
      {"not HTTP",
       [](int fd) {
         ReadRequest(fd);
         // The text where a status line belongs names no HTTP version, so the reply cannot be read
         // as HTTP. That is retried like other transport failures until the one-second deadline.
         testsupport::SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\xff garbage\r\n\r\n");
       },
       [&](const Error& e) { EXPECT_THAT(e.message(), StartsWith(url)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_.answers.clear();
    // Declared before the backend of the same round, so the client's connections go away first and
    // the server is torn down after them.
    std::unique_ptr<RawServer> server;
    std::string target;
    if (c.serve) {
      server = std::make_unique<RawServer>(c.serve);
      target = server->target();
    } else {
      // A port that was free a moment ago: nothing listens there.
      RawServer gone([](int) {});
      // Only the text of the address is kept; the server closes its port at the end of this block,
      // before the call is made.
      target = gone.target();
    }
    resolver_.answers[kHostPort] = {target};
    clientutil::BackendOptions config{std::string("http://") + kHostPort + "/", std::nullopt, false, false};
    auto b = Backend(config);
    ASSERT_NE(b, nullptr);
    std::function<void()> cancel;
    // A minute lets the two floods reach the size limit even on a slow machine, while the cases
    // that run to their deadline cost a second each.
    auto within = c.fails_at_once ? std::chrono::seconds(60) : std::chrono::seconds(1);
    Context ctx = Within(within, &cancel);
    {
      // Set before Call starts, so a handler that ends the call finds this round's cancel function
      // and not the one before.
      std::lock_guard lock(end_mu);
      end_call = cancel;
    }
    auto res = b->Call(ctx, "", "/api/open", {{"username", "a"}}, nullptr);
    cancel();
    ASSERT_FALSE(res);
    c.check(res.error());
  }
}

TEST_F(BackendCall, WarmCallsReuseOneConnection) {
  auto& r = Responder(Recording(200, "application/json", "{}"));
  auto b = Backend(Config());
  // The calls run one after another, so each can take over the connection the last one left idle.
  // Twenty requests over one connection mean that no further TCP or TLS handshake took place.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b->Call(Context::Background(), "", "/x", {}, nullptr));
  EXPECT_EQ(r.requests(), 20);
  EXPECT_EQ(r.connections(), 1);
}

TEST_F(BackendCall, ConcurrentFirstCallsShareOneTransport) {
  testsupport::Gate release;
  testsupport::Arrivals arrived;
  std::mutex waiters_mu;
  std::vector<std::thread> waiters;  // GUARDED_BY(waiters_mu)
  // Joins the waiters at the end of the scope, also when an assertion leaves early. Its one
  // instance is created after the gate and the thread list, so it is destroyed before them and no
  // waiter outlives what it refers to.
  struct Join {
    std::mutex& mu;
    std::vector<std::thread>& threads;
    ~Join() {
      std::lock_guard lock(mu);
      for (auto& t : threads) t.join();
    }
  };
  // Each request is held, without its loop thread (a handler must never
  // block its loop: the responder's accepts share it), until released.
  Responder([&](ResponseWriter& w, Request& r) {
    // Deferring lets the handler return before the reply exists. Both closures share ownership of
    // the pending reply, so it lasts until Finish has run.
    auto pending = std::make_shared<ResponseWriter::Pending>(w.Defer());
    std::lock_guard lock(waiters_mu);
    waiters.emplace_back([&, loop = r.loop, pending] {
      release.Wait();
      // The reply is written on the request's own loop and not on the waiter's thread, which only
      // waits for the gate.
      loop->Post([&w, pending] {
        Reply(w, 200, "application/json", "{}");
        pending->Finish();
      });
    });
    arrived.Arrive();
  });
  Join join{waiters_mu, waiters};
  auto b = Backend(Config());
  std::atomic<int> ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&] {
      if (b->Call(Context::Background(), "", "/x", {}, nullptr)) ok.fetch_add(1);
    });
  }
  // Both are in flight at once before either finishes.
  EXPECT_TRUE(arrived.WaitFor(2));
  // Opened even when the wait above failed, or the held calls and their waiters could never be
  // joined.
  release.Open();
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 2);
  // Both calls were held open together on the one target, so each needed its transport while the
  // other was still using it. A size of 1 shows that they got the same cache entry.
  EXPECT_EQ(b->transports().size(), 1u);
}

TEST_F(BackendCall, DebugLinesOnlyWithDebug) {
  Responder(Recording(200, "application/json", "{}"));
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    std::vector<std::string> lines;
    std::mutex mu;
    // Catches log lines while it is in scope. It is created before the backend and so destroyed
    // after it, and the lock covers lines that come from other threads.
    platform::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    auto b = Backend(Config(false, debug));
    ASSERT_TRUE(b->Call(Context::Background(), "", "/x", {}, nullptr));
    if (!debug) {
      EXPECT_THAT(lines, ElementsAre());
      continue;
    }
    // One line from Call when the sequence starts and one from do_ for the single attempt; a retry
    // would add more.
    ASSERT_EQ(lines.size(), 2u);
    // The sequence's ID is printed as 16 hex digits, padded with zeros, so the pattern fits any
    // value.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("backend backend\\.test:8443: [0-9a-f]{16}: initialized"));
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex(
                    "backend backend\\.test:8443: sequence [0-9a-f]{16}: connecting to 127\\.0\\.0\\.1:[0-9]+"));
  }
}

TEST(NewBackend, Failures) {
  struct Case {
    std::string name;
    clientutil::BackendOptions config;
    std::string error;
  } cases[] = {
      {"empty ca",
       {"https://ks:443/", clientutil::ClientTLSOptions{"c.pem", "k.pem", ""}, false, false},
       "incomplete client tls specification"},
      {"missing cert file",
       {"https://ks:443/", clientutil::ClientTLSOptions{"/nonexistent/c.pem", "k", "ca"}, false, false},
       "open /nonexistent/c.pem: No such file or directory"},
      {"bad url", {"https://ks:443/a b", std::nullopt, false, false}, ""},
  };
  // No names are entered because none are needed: these configurations fail while the URL is
  // parsed or the TLS files are read, before the tracker is built.
  MapResolver res;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BalancedBackend::New(c.config, res);
    ASSERT_FALSE(b);
    if (!c.error.empty())
      EXPECT_EQ(b.error().message(), c.error);
    else
      EXPECT_THAT(b.error().message(), StartsWith("parse \"https://ks:443/a b\": "));
  }
}

// Shows that exactly one slash joins base and path whether or not the base ends in one, that a
// shard is ignored unless the backend is sharded, and that an IPv6 host keeps its brackets.
TEST(GetURIForRequest, JoinsPaths) {
  struct Case {
    std::string base, shard, path, want;
    bool sharded;
  } cases[] = {
      {"https://ks:443/", "", "/api/get_key", "https://ks:443/api/get_key", false},
      {"https://ks:443", "", "/api/open", "https://ks:443/api/open", false},
      {"https://ks:443/keystore", "", "/api/open", "https://ks:443/keystore/api/open", false},
      {"https://ks:443/keystore/", "", "/api/open", "https://ks:443/keystore/api/open", false},
      {"https://ks:443/", "s1", "/api/open", "https://s1.ks:443/api/open", true},
      {"https://ks:443/", "s1", "/api/open", "https://ks:443/api/open", false},
      {"https://[::1]:443/", "", "/api/open", "https://[::1]:443/api/open", false},
  };
  // Has no answers at all, yet New succeeds: an empty address list is not an error until a call
  // needs a target.
  MapResolver res;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    auto b = BalancedBackend::New({c.base, std::nullopt, c.sharded, false}, res);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->getURIForRequest(c.shard, c.path), c.want);
  }
}

TEST(BackOff, Schedule) {
  using std::chrono::nanoseconds;
  // The middle of each range is the interval itself.
  BackOff mid([] { return 0.5; });
  std::vector<int64_t> intervals;
  for (int i = 0; i < 22; ++i) {
    // Read before NextWait, so intervals[i] is the interval after i increases and intervals[0] is
    // the initial 100 ms.
    intervals.push_back(mid.currentInterval().count());
    (void)mid.NextWait();
  }
  EXPECT_EQ(intervals[0], 100'000'000);
  EXPECT_EQ(intervals[1], 141'420'000);
  // 141.42 ms times 1.4142 is 199.996164 ms. The multiplier is slightly below the square root of
  // two, so two steps do not quite double the interval.
  EXPECT_EQ(intervals[2], 199'996'164);
  EXPECT_EQ(intervals[18], 51'191'162'259);
  // Entry 18, about 51.2 s, is already above 60 s / 1.4142, or 42.4 s, so the next step goes
  // straight to the ceiling and stays there.
  EXPECT_EQ(intervals[19], 60'000'000'000) << "nineteen increases reach the ceiling";
  EXPECT_EQ(intervals[21], 60'000'000'000);
  EXPECT_LT(intervals[17], 60'000'000'000);

  // Waits span half to one and a half times the interval.
  BackOff low([] { return 0.0; });
  BackOff high([] { return 0.999999999; });
  EXPECT_EQ(low.NextWait(), nanoseconds(50'000'000));
  // Half of the second interval, 141.42 ms, which also shows that the first wait made the interval
  // grow.
  EXPECT_EQ(low.NextWait(), nanoseconds(70'710'000));
  auto top = high.NextWait();
  // The draw lies just under 1, so the wait comes out near 150 ms; the bounds leave room for
  // rounding in the floating-point sum.
  EXPECT_GE(top, nanoseconds(149'999'000));
  EXPECT_LE(top, nanoseconds(150'000'001));
}

}  // namespace
}  // namespace sso::clientutil
