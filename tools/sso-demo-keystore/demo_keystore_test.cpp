/*
 * Exercises the key store at two levels. The first tests call the handler directly with a
 * recorder, using a fake clock where expiry matters, and check status codes, log lines and the
 * count of open keys. The last one puts the same handler behind a TLS responder and drives it with
 * the key store client, so that request and reply formats are checked from both ends.
 */
#include "tools/sso-demo-keystore/demo_keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientutil/responder_testing.h"
#include "keystore/client/client.h"
#include "platform/core/log.h"
#include "platform/http/recorder.h"
#include "platform/tls/testcerts.h"

namespace sso::demokeystore {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;

// Runs one POST through a fresh handler. State carries over between calls because it lives in
// `ks`, not in the handler.
http::ResponseRecorder Post(Keystore& ks, std::string_view path, std::string_view body) {
  http::Request r = http::NewRequest("POST", path, body);
  http::ResponseRecorder w;
  ks.Handler()(w, r);
  return w;
}

TEST(DemoKeystore, KeysLiveUntilTheirTTLOrClose) {
  platform::FakeClock clock;
  Keystore ks(clock);
  // Declared before the capture, so that it is still alive when the capture that writes to it is
  // destroyed.
  std::vector<std::string> lines;
  platform::ScopedLogCapture capture([&](std::string_view l) { lines.emplace_back(l); });

  auto open = Post(ks, "/api/open", R"({"username":"alice","password":"s3cret","ttl":60})");
  EXPECT_EQ(open.Code(), 200);
  EXPECT_EQ(open.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(open.Body(), "{}");
  auto got = Post(ks, "/api/get_key", R"({"username":"alice","sso_ticket":"t"})");
  EXPECT_EQ(got.Code(), 200);
  EXPECT_THAT(got.Body(), ::testing::StartsWith(R"({"key":")"));

  // Lands exactly on the expiry, which already counts as expired; 59 seconds would still find the
  // key.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Post(ks, "/api/get_key", R"({"username":"alice","sso_ticket":"t"})").Code(), 404);

  ASSERT_EQ(Post(ks, "/api/open", R"({"username":"bob","password":"x","ttl":60})").Code(), 200);
  EXPECT_EQ(ks.OpenCount(), 1u);
  EXPECT_EQ(Post(ks, "/api/close", R"({"username":"bob"})").Code(), 200);
  EXPECT_EQ(ks.OpenCount(), 0u);

  // ElementsAre wants these lines and no others, in this order: one for each of the five posts.
  EXPECT_THAT(lines, ElementsAre("open user=alice ttl=60", "get_key user=alice: key sent", "get_key user=alice: locked",
                                 "open user=bob ttl=60", "close user=bob"));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

TEST(DemoKeystore, RefusesBadCalls) {
  // One store serves every case, so the final count of zero shows that none of the refused calls
  // left a key behind.
  Keystore ks;
  struct Case {
    std::string method, path, body;
    int code;
  } cases[] = {
      {"GET", "/api/open", "", 405},
      {"POST", "/api/other", "{}", 404},
      {"POST", "/api/open", "<html>", 400},
      {"POST", "/api/open", R"({"username":"a","password":"p"})", 400},
      {"POST", "/api/open", R"({"username":"a","password":"p","ttl":-1})", 400},
      {"POST", "/api/open", R"({"username":"a","password":"p","ttl":"60"})", 400},
      {"POST", "/api/get_key", R"({"username":"a"})", 400},
      {"POST", "/api/close", R"({"username":7})", 400},
  };
  // The GET has an empty body and yet expects 405, which pins the method check ahead of the JSON
  // parsing. Likewise "/api/other" gets 404 before its missing username could give 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    http::Request r = http::NewRequest(c.method, c.path, c.body);
    http::ResponseRecorder w;
    ks.Handler()(w, r);
    EXPECT_EQ(w.Code(), c.code);
  }
  EXPECT_EQ(ks.OpenCount(), 0u);
}

// The key store client and the demo agree on the wire.
TEST(DemoKeystore, ServesTheKeystoreClient) {
  auto certs = platform::tls::testing::MakeTestCerts("localhost");
  ASSERT_TRUE(certs->ok());
  Keystore ks;
  clientutil::testing::TestResponder r(platform::tls::testing::ServerContext(*certs), ks.Handler());
  ASSERT_TRUE(r.ok());
  // Keeps only the port from the responder's target, the text after its last colon, and dials the
  // loopback address.
  auto client = keystore::client::New({"https://127.0.0.1:" + r.target().substr(r.target().rfind(':') + 1) + "/",
                                       clientutil::ClientTLSOptions{certs->client_cert, certs->client_key, certs->ca},
                                       false, false});
  ASSERT_TRUE(client) << client.error().message();
  // One deadline covers all the client calls below. At 20 seconds it is far below the 3600-second
  // ttl, so only Close can explain the locked answer at the end.
  auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE((*client)->Open(ctx, "", "alice", "pw", 3600));
  auto key = (*client)->Get(ctx, "", "alice", "ticket");
  ASSERT_TRUE(key) << key.error().message();
  // The size of an HMAC-SHA256 result, so the client has undone the base64.
  EXPECT_EQ(key->size(), 32u);
  ASSERT_TRUE((*client)->Close(ctx, "", "alice"));
  auto locked = (*client)->Get(ctx, "", "alice", "ticket");
  ASSERT_FALSE(locked);
  // The server's status and its error text, newline included, come through in the client's
  // message.
  EXPECT_EQ(locked.error().message(), "404 - key store locked\n");
  cancel();
}

}  // namespace
}  // namespace sso::demokeystore
