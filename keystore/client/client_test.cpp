/*
 * Tests the key store client at two levels. Most tests put a fake backend under the client, which
 * records each request and answers with canned JSON by path, so they can check exact request
 * bodies, key decoding, reply shapes and error passing without a network. The last test builds the
 * client from options and talks to a local HTTPS responder, which covers the real backend and its
 * shard rule. Cases in the tables run against a fresh client each, so no reply carries over.
 */
#include "keystore/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "clientutil/responder_testing.h"
#include "platform/core/base64.h"
#include "platform/tls/testcerts.h"

namespace sso::keystore::client {
namespace {

using platform::Context;
using platform::http::Request;
using platform::http::ResponseWriter;

// What the backend was asked to send; answers from a table by path.
class FakeBackend final : public clientutil::Backend {
 public:
  struct RecordedCall {
    std::string shard, path, body;
  };
  platform::Result<void> Call(const Context&, std::string_view shard, std::string_view path,
                              const nlohmann::ordered_json& request, nlohmann::json* response) override {
    // Recorded before the failure check, so calls that are told to fail are listed too.
    calls->push_back({std::string(shard), std::string(path), request.dump()});
    if (fail) return platform::Fail(fail);
    // A path missing from the table would yield an empty string here, which the parser rejects by
    // throwing, so each path under test needs an entry.
    if (response) *response = nlohmann::json::parse(replies[std::string(path)]);
    return platform::Ok();
  }
  void Close() override {}

  // Shared, so a test can keep reading the list after the fake has been moved into a client.
  std::shared_ptr<std::vector<RecordedCall>> calls = std::make_shared<std::vector<RecordedCall>>();
  std::map<std::string, std::string> replies{{"/api/open", "{}"}, {"/api/close", "{}"}, {"/api/get_key", "{}"}};
  platform::Error fail;
};

TEST(KeystoreClient, RequestBodiesInFixedMemberOrder) {
  auto be = std::make_unique<FakeBackend>();
  // Taken before the move below, after which be is null.
  auto calls = be->calls;
  auto ks = NewWithBackend(std::move(be));
  ASSERT_TRUE(ks->Open(Context::Background(), "s1", "alice", "pass\"word", 3600));
  ASSERT_TRUE(ks->Get(Context::Background(), "s1", "alice", "TICKET"));
  ASSERT_TRUE(ks->Close(Context::Background(), "", "alice"));
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].path, "/api/open");
  EXPECT_EQ((*calls)[0].shard, "s1");
  // The quote in the password must arrive escaped, or it would end the JSON string early.
  EXPECT_EQ((*calls)[0].body, R"({"username":"alice","password":"pass\"word","ttl":3600})");
  EXPECT_EQ((*calls)[1].path, "/api/get_key");
  EXPECT_EQ((*calls)[1].body, R"({"username":"alice","sso_ticket":"TICKET"})");
  EXPECT_EQ((*calls)[2].path, "/api/close");
  EXPECT_EQ((*calls)[2].body, R"({"username":"alice"})");
}

TEST(KeystoreClient, GetDecodesTheKey) {
  // An empty error means that the call must succeed and return key. In the first case the bytes 01
  // 02 ff encode as "AQL/", whose last character exists only in the standard alphabet, so a
  // URL-safe decoder would fail. In "a!" the 'a' at offset 0 is valid and the '!' at offset 1 is
  // not, hence "input byte 1".
  struct Case {
    std::string name, reply, key, error;
  } cases[] = {
      {"three bytes", R"({"key":")" + platform::Base64Encode("\x01\x02\xff", platform::Base64::kStd) + R"("})",
       "\x01\x02\xff", ""},
      {"absent", R"({"other":1})", "", ""},
      {"null", R"({"key":null})", "", ""},
      {"bad base64", R"({"key":"a!"})", "", "illegal base64 data at input byte 1"},
      {"not a string", R"({"key":7})", "", "json: cannot unmarshal key: not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto be = std::make_unique<FakeBackend>();
    be->replies["/api/get_key"] = c.reply;
    auto ks = NewWithBackend(std::move(be));
    auto key = ks->Get(Context::Background(), "", "alice", "T");
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
}

// JSON of another shape is not a reply: it must not pass for an opened
// store or an empty key. null decodes as an empty object.
TEST(KeystoreClient, RepliesThatAreNotObjectsFail) {
  struct Case {
    std::string reply, error;  // error empty: success
  } cases[] = {
      {"[1,2]", "json: cannot unmarshal array into a reply object"},
      {"7", "json: cannot unmarshal number into a reply object"},
      {R"("key")", "json: cannot unmarshal string into a reply object"},
      {"true", "json: cannot unmarshal boolean into a reply object"},
      {"null", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto be = std::make_unique<FakeBackend>();
    // Gives all three paths the same reply, so one case covers Open, Get and Close.
    for (auto& [path, reply] : be->replies) reply = c.reply;
    auto ks = NewWithBackend(std::move(be));
    // ErrorOf reduces results of different types to a plain error, which tests false for a
    // success, so the three calls can share one check.
    const std::vector<platform::Error> errors = {
        platform::ErrorOf(ks->Open(Context::Background(), "", "a", "p", 1)),
        platform::ErrorOf(ks->Get(Context::Background(), "", "a", "t")),
        platform::ErrorOf(ks->Close(Context::Background(), "", "a")),
    };
    for (const platform::Error& err : errors) {
      if (c.error.empty()) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.error);
      }
    }
  }
}

TEST(KeystoreClient, BackendErrorsPassUnchanged) {
  auto be = std::make_unique<FakeBackend>();
  be->fail = platform::Error::New("503 - down");
  // Kept before the fake is moved away; the comparisons below are with this error itself, so
  // wrapping it or adding text to it would show.
  platform::Error want = be->fail;
  auto ks = NewWithBackend(std::move(be));
  EXPECT_EQ(platform::ErrorOf(ks->Open(Context::Background(), "", "a", "p", 1)), want);
  EXPECT_EQ(platform::ErrorOf(ks->Get(Context::Background(), "", "a", "t")), want);
  EXPECT_EQ(platform::ErrorOf(ks->Close(Context::Background(), "", "a")), want);
}

// Over the wire, against an HTTPS responder on the resolver's name
// "localhost" (the certificate also covers 127.0.0.1 through its name).
TEST(KeystoreClientOverHTTPS, OpenAndCloseAndShardRule) {
  auto certs = platform::tls::testing::MakeTestCerts("localhost");
  ASSERT_TRUE(certs->ok());
  // The mutex and the list are declared before the responder because its handler refers to them:
  // locals are destroyed in reverse order, so both outlive it.
  std::mutex mu;
  std::vector<std::string> seen;
  clientutil::testing::TestResponder r(platform::tls::testing::ServerContext(*certs),
                                       [&](ResponseWriter& w, Request& req) {
                                         {
                                           std::lock_guard lock(mu);
                                           seen.push_back(req.path + " " + req.body);
                                         }
                                         w.Header().Set("Content-Type", "application/json");
                                         w.Write("{}");
                                       });
  ASSERT_TRUE(r.ok());
  const std::string port = r.target().substr(r.target().rfind(':') + 1);
  clientutil::BackendOptions config{"https://localhost:" + port + "/",
                                    clientutil::ClientTLSOptions{certs->client_cert, certs->client_key, certs->ca},
                                    false, false};
  auto ks = New(config);
  ASSERT_TRUE(ks) << ks.error().message();
  // Bounds both calls together, so a responder that never answers fails the test instead of
  // hanging it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // localhost may also resolve to ::1, where nothing listens: that target
  // fails and the call goes on to the next.
  ASSERT_TRUE((*ks)->Open(ctx, "ignored", "alice", "secret", 3600));
  ASSERT_TRUE((*ks)->Close(ctx, "", "alice"));
  cancel();
  // The shard given to Open leaves no trace in the path or the body, since this service is not
  // sharded.
  EXPECT_THAT(seen, ::testing::ElementsAre(R"(/api/open {"username":"alice","password":"secret","ttl":3600})",
                                           R"(/api/close {"username":"alice"})"));

  // Same service and certificates, with only the shard rule changed; a new client is built from
  // the changed options.
  config.Sharded = true;
  auto sharded = New(config);
  ASSERT_TRUE(sharded);
  auto res = (*sharded)->Open(Context::Background(), "", "alice", "secret", 3600);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "call without shard to sharded service " + config.URL);
  // Still the two requests from the first client: the call without a shard was refused before
  // anything reached the responder.
  EXPECT_EQ(r.requests(), 2);
}

}  // namespace
}  // namespace sso::keystore::client
